// FOCSession's log-in, planned conferences and invitation mails. Each
// operation takes the bridge once; a closed facade answers its neutral value.

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "BridgeSession.h"
#include "CNSLog.h"
#include "FFLocalizedText.h"
#include "FOCReservation.h"
#include "FOCSession.h"
#include "FOCTypes.h"

namespace FSpace {

namespace {

// Both invitation methods return this text in place of a link when the facade is closed. A caller
// can tell the two apart because a real result starts with "mailto:".
constexpr const char* kClosedInvitation = "Can't prepare invitation message for closed session";

// The subject goes in as the caller gave it, while the body arrives as the core's wide text and is
// converted here.
std::string mailLink(const std::string& subject, const FGStr<wchar_t>& body)
{
    return "mailto:?Subject=" + subject + "&Body=" + focText(body.c_str());
}

// Replaces every placeholder in text, never looking into what it inserted.
void replaceAllIn(std::string& text, const std::string& placeholder, const std::string& value)
{
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // cannot make the loop run forever. With "a[dur]b[dur]" and "30" the first hit is at 1, the
    // search goes on at 3 and finds the second at 4. The placeholder must not be empty, since an
    // empty one matches at every position and the loop would not end.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

std::string utf8Of(const icu::UnicodeString& text)
{
    // ICU appends to the string it is given, so the result starts from a fresh one.
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The first of the user's preferred languages; ICU's default locale when
// none is named or ICU cannot read it.
icu::Locale preferredLocale()
{
    const FFLocalizedText::PreferredLanguages languages = FFLocalizedText::preferredLanguages();
    if (!languages.empty()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale locale = icu::Locale::forLanguageTag(languages.front(), status);
        // A tag can parse without error and still name no language, as "und" does. Such a locale
        // is passed over too, and the default is used.
        if (U_SUCCESS(status) && !locale.isBogus() && locale.getLanguage()[0] != '\0') {
            return locale;
        }
    }
    return icu::Locale::getDefault();
}

// Each text stays empty when ICU cannot produce it, independently of the other two. The
// placeholder in the mail is then replaced by nothing.
struct BeginTexts {
    std::string day;
    std::string date;
    std::string time;
};

// The weekday name, the medium date and the short time of begin in the
// preferred language and the local time zone (read again each time, so a
// changed TZ counts).
BeginTexts beginTexts(FOCDate begin)
{
    const icu::Locale locale = preferredLocale();
    const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    // ICU counts time in milliseconds since the epoch, held in a double, so anything finer than a
    // millisecond is cut off here.
    const UDate when = static_cast<UDate>(
        std::chrono::duration_cast<std::chrono::milliseconds>(begin.time_since_epoch()).count());
    BeginTexts out;
    // One status serves the whole weekday lookup. ICU calls return at once when handed a failed
    // status, so an early error survives until the checks below.
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(*zone, locale, status));
    const icu::DateFormatSymbols symbols(locale, status);
    if (U_SUCCESS(status) && calendar) {
        calendar->setTime(when, status);
        const int32_t weekday = calendar->get(UCAL_DAY_OF_WEEK, status);
        int32_t count = 0;
        // Indexed by ICU's weekday numbers, Sunday = 1.
        const icu::UnicodeString* names = symbols.getWeekdays(count);
        // Entry 0 of the table is not a weekday, so Saturday, number 7, needs a count of 8. The
        // range check keeps an unexpected weekday or a short table from reading past the end and
        // leaves the day empty instead.
        if (U_SUCCESS(status) && names != nullptr && weekday >= 1 && weekday < count) {
            out.day = utf8Of(names[weekday]);
        }
    }
    // The factories report failure through a null pointer rather than a status, which is why each
    // formatter is tested before use.
    const std::unique_ptr<icu::DateFormat> date(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale));
    const std::unique_ptr<icu::DateFormat> time(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
    icu::UnicodeString text;
    if (date) {
        // A formatter starts out with ICU's default zone. Giving it the freshly detected one keeps
        // date and time in step with the weekday, which the calendar computed in that same zone.
        date->setTimeZone(*zone);
        out.date = utf8Of(date->format(when, text));
    }
    if (time) {
        time->setTimeZone(*zone);
        // format() appends to its argument. Without clearing it, the time text would begin with
        // the date left over from the step above.
        text.remove();
        out.time = utf8Of(time->format(when, text));
    }
    return out;
}

// start + minutes; none when the end lies beyond what the clock can hold
// (the conversion would overflow).
std::optional<FTime> endTime(FOCDate start, long minutes)
{
    // The sum is done in floating point so that a huge minute count cannot overflow an integer. A
    // start at 1,000,000 seconds with 90 minutes gives 1,005,400.
    const double seconds =
        std::chrono::duration<double>(start.time_since_epoch()).count() + static_cast<double>(minutes) * 60.0;
    // Only half of the clock's range is accepted, which leaves ample room for rounding in the
    // conversion back. With a nanosecond clock that is about 4.6e9 seconds, some 146 years on
    // either side of the epoch; fabs applies the limit to both sides.
    const double limit = std::chrono::duration<double>(FOCDate::duration::max()).count() / 2;
    if (!std::isfinite(seconds) || std::fabs(seconds) >= limit) {
        return std::nullopt;
    }
    return coreTime(FOCDate(std::chrono::duration_cast<FOCDate::duration>(std::chrono::duration<double>(seconds))));
}

}  // namespace

void FOCSession::openSessionAfterMasterLogin_password_newPassword(const std::string& user,
                                                                 const std::string& password,
                                                                 const std::string& newPassword)
{
    if (const auto held = bridge()) {
        // The login context is fixed here, and the new password travels with the login in one
        // call. loginUser_password_context is the variant that takes its context from the caller.
        held->login_user(coreText(user), coreText(password), coreText(newPassword), FComLoginManager::Kalmo);
    }
}

void FOCSession::loginUser_password_context(const std::string& user, const std::string& password,
                                            const std::string& context)
{
    if (const auto held = bridge()) {
        // This path passes an empty new password; the context string is translated by the login
        // manager.
        held->login_user(coreText(user), coreText(password), FGStr<wchar_t>(),
                         FComLoginManager::GetLoginContextFromString(coreText(context)));
    }
}

void FOCSession::registerLoginUser_password(const std::string& user, const std::string& password)
{
    if (const auto held = bridge()) {
        held->register_user_login_info(coreText(user), coreText(password));
    }
}

bool FOCSession::testStrengthOfPassword_errorMsg(const std::string& password, std::string* errorMsg) const
{
    const auto held = bridge();
    if (!held) {
        // A closed facade also answers false but leaves errorMsg untouched, so a caller that shows
        // the message should initialise it first.
        return false;
    }
    FGStr<wchar_t> key;
    FGStr<wchar_t> replacement;
    // On rejection the core supplies a text key and, for some messages, a value to insert. Both
    // are needed below to build the localized message.
    if (held->testPasswordStrength(coreText(password), key, replacement)) {
        return true;
    }
    // errorMsg is optional: callers interested in the verdict alone may pass null. In the
    // replacement pair the value comes first and the placeholder second, so "8" is passed as {"8",
    // "%1"}.
    if (errorMsg != nullptr) {
        const FFLocalizedText* texts = FFLocalizedText::shared();
        const std::string name = focText(key.c_str());
        const std::string value = focText(replacement.c_str());
        *errorMsg = value.empty() ? texts->stringForKey(name)
                                  : texts->stringForKey_withReplacements(name, {{value, "%1"}});
    }
    return false;
}

bool FOCSession::requestReservationsAndShowAllPlanned_showAllUsers_sendOtherUsersReservation(
    bool showAllPlanned, bool showAllUsers, const std::string& otherUserGUID)
{
    const auto held = bridge();
    if (!held) {
        return false;
    }
    // Without a GUID from the caller, the default-constructed one is passed on to the core.
    FGUID user;
    if (!otherUserGUID.empty()) {
        user = coreText(otherUserGUID).c_str();
    }
    return held->request_reservations(showAllPlanned, showAllUsers, user);
}

bool FOCSession::canShowAllUserConferences() const
{
    const auto held = bridge();
    return held && held->canShowAllUserConferences();
}

void FOCSession::requestAgentUsers()
{
    if (const auto held = bridge()) {
        held->request_agent_users();
    }
}

void FOCSession::newReservationWithName_startDate_duration_password_comments_username(
    const std::string& name, FOCDate startDate, long duration, const std::string& password,
    const std::string& comments, const std::string& owner)
{
    const auto held = bridge();
    if (!held) {
        return;
    }
    // The duration counts minutes. The end is worked out before anything is built, so an
    // out-of-range duration leaves the core untouched; the log entry is the sole sign of it, as
    // the method returns nothing.
    const std::optional<FTime> end = endTime(startDate, duration);
    if (!end) {
        CNSLog("newReservationWithName: duration out of range: %ld", duration);
        return;
    }
    FComSession::ReservationType reservation;
    // Each call makes a new identifier, so calling twice with equal arguments submits two separate
    // reservations.
    reservation.guidReservation.generate();
    reservation.strName = coreText(name);
    reservation.strComments = coreText(comments);
    reservation.strPassword = coreText(password);
    reservation.dtBegin = coreTime(startDate);
    reservation.dtEnd = *end;
    reservation.bHasBeenStarted = false;
    // The owner is given by display name and has to be resolved to a GUID by the core. With an
    // empty name the field keeps its default.
    if (!owner.empty()) {
        reservation.guidUser = held->getAgentUserGUIDFromDisplayName(coreText(owner));
    }
    held->update_reservation(reservation);
}

std::string FOCSession::prepareInvitationMessageWithSubject_body_urlClient_urlWebClient_urlSessionInfo(
    const std::string& subject, const std::string& body, const std::string& urlClient,
    const std::string& urlWebClient, const std::string& urlSessionInfo) const
{
    const auto held = bridge();
    if (!held) {
        return kClosedInvitation;
    }
    // The subject is used twice: as it stands for the link's header, and in wide form for the
    // core, which composes the body.
    return mailLink(subject, held->prepare_invitation_message(coreText(subject), coreText(body), coreText(urlClient),
                                                              coreText(urlWebClient), coreText(urlSessionInfo)));
}

std::string FOCSession::prepareInvitationMessageWithSubject_body_urlClient_urlWebClient_urlSessionInfo_forReservation(
    const std::string& subject, const std::string& body, const std::string& urlClient,
    const std::string& urlWebClient, const std::string& urlSessionInfo, const FOCReservation& reservation) const
{
    const auto held = bridge();
    if (!held) {
        return kClosedInvitation;
    }
    const BeginTexts begin = beginTexts(reservation.beginDate());
    // The placeholders are filled in a copy before the core sees the body, because the caller's
    // text is const.
    std::string filled = body;
    replaceAllIn(filled, "[name]", reservation.name());
    replaceAllIn(filled, "[comment]", reservation.comments());
    // The cast makes this a whole number whatever type duration() returns, so 90 is filled in as
    // "90" without decimals.
    replaceAllIn(filled, "[dur]", std::to_string(static_cast<int>(reservation.duration())));
    replaceAllIn(filled, "[day]", begin.day);
    replaceAllIn(filled, "[date]", begin.date);
    replaceAllIn(filled, "[time]", begin.time);
    // The core receives the filled body together with the underlying reservation object, so it can
    // draw on both.
    return mailLink(subject, held->prepare_invitation_message_for_reservation(
                                 coreText(subject), coreText(filled), coreText(urlClient), coreText(urlWebClient),
                                 coreText(urlSessionInfo), reservation.getReservation()));
}

}  // namespace FSpace
