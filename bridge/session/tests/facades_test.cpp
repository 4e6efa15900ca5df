// The reservation and binary-data facades.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FOCBinaryData.h"
#include "FOCReservation.h"

using namespace FSpace;

namespace {

using namespace std::chrono;

// Stands in for the bridge session: records what a reservation sends.
class RecordingOwner : public FOCReservationOwner {
public:
    void update_reservation(const FComSession::ReservationType& r) override { updates.push_back(r); }
    void delete_reservation(const FComSession::ReservationType& r) override { deletes.push_back(r); }
    FReference<FComSession> get_session_ref() override { return FReference<FComSession>(); }

    std::vector<FComSession::ReservationType> updates;
    std::vector<FComSession::ReservationType> deletes;
};

FComSession::ReservationType sample()
{
    FComSession::ReservationType r;
    r.guidReservation = FGUID(0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa);
    r.strReservation = L"r4711";
    r.strName = L"Weekly";
    r.strComments = L"Agenda";
    r.strPassword = L"secret";
    r.dtBegin = FTime(2026, 12, 17, 9, 0, 0, 0);
    r.dtEnd = FTime(2026, 12, 17, 10, 30, 0, 0);
    r.guidUser = FGUID(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    r.strUsername = L"Ann";
    return r;
}

FOCDate utc(int year, unsigned month, unsigned day, int hour, int minute, int second)
{
    return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{hour} +
           minutes{minute} + seconds{second};
}

TEST(Reservation, ReadsTheRecord)
{
    RecordingOwner owner;
    const FOCReservation r(sample(), &owner);
    EXPECT_EQ(r.reservationGUID(), focText(sample().guidReservation.toString().c_str()));
    EXPECT_EQ(r.userGUID(), focText(sample().guidUser.toString().c_str()));
    EXPECT_NE(r.reservationGUID(), r.userGUID());
    EXPECT_EQ(r.reservation(), "r4711");
    EXPECT_EQ(r.name(), "Weekly");
    EXPECT_EQ(r.comments(), "Agenda");
    EXPECT_EQ(r.password(), "secret");
    EXPECT_EQ(r.userName(), "Ann");
    EXPECT_EQ(r.beginDate(), utc(2026, 12, 17, 9, 0, 0));
    EXPECT_EQ(r.endDate(), utc(2026, 12, 17, 10, 30, 0));
    EXPECT_FALSE(r.hasBeenStarted());
    EXPECT_EQ(r.duration(), 90);
    EXPECT_TRUE(owner.updates.empty());
}

TEST(Reservation, DurationRoundsHalfMinutesUp)
{
    const struct {
        int seconds;
        int64_t minutes;
    } cases[] = {{0, 0}, {29, 0}, {30, 1}, {89, 1}, {90, 2}, {-29, 0}, {-31, 0}, {-90, -1}, {3600, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        FComSession::ReservationType record = sample();
        record.dtEnd = coreTime(focDate(record.dtBegin) + seconds(c.seconds));
        EXPECT_EQ(FOCReservation(record, nullptr).duration(), c.minutes);
    }
}

TEST(Reservation, EveryChangeSendsTheWholeRecordOnce)
{
    RecordingOwner owner;
    FOCReservation r(sample(), &owner);
    r.setName("Daily");
    r.setComments("none");
    r.setPassword("pw2");
    r.setBeginDate(utc(2027, 1, 2, 8, 0, 0));
    r.setEndDate(utc(2027, 1, 2, 8, 45, 0));
    ASSERT_EQ(owner.updates.size(), 5u);
    EXPECT_STREQ(owner.updates[0].strName.c_str(), L"Daily");
    EXPECT_STREQ(owner.updates[0].strComments.c_str(), L"Agenda");
    EXPECT_STREQ(owner.updates[4].strPassword.c_str(), L"pw2");
    EXPECT_EQ(owner.updates[4].dtEnd - owner.updates[4].dtBegin, 45 * 60);
    EXPECT_EQ(r.duration(), 45);

    r.setBeginDate_withDuration(utc(2027, 3, 1, 23, 30, 0), 90);
    ASSERT_EQ(owner.updates.size(), 6u);
    EXPECT_EQ(r.duration(), 90);
    EXPECT_EQ(r.endDate(), utc(2027, 3, 2, 1, 0, 0));
    EXPECT_EQ(owner.updates.back().dtEnd.Day(), 2);

    r.deleteReservation();
    ASSERT_EQ(owner.deletes.size(), 1u);
    EXPECT_EQ(owner.deletes[0].guidReservation, sample().guidReservation);
    EXPECT_EQ(owner.updates.size(), 6u);
}

TEST(Reservation, TableColumnsOnly)
{
    const FOCReservation r(sample(), nullptr);
    EXPECT_EQ(std::get<std::string>(*r.valueForKey("name")), "Weekly");
    EXPECT_EQ(std::get<FOCDate>(*r.valueForKey("beginDate")), utc(2026, 12, 17, 9, 0, 0));
    EXPECT_EQ(std::get<int64_t>(*r.valueForKey("duration")), 90);
    EXPECT_EQ(std::get<std::string>(*r.valueForKey("comments")), "Agenda");
    EXPECT_EQ(std::get<std::string>(*r.valueForKey("userName")), "Ann");
    for (const char* key : {"password", "endDate", "reservation", "Name", ""}) {
        EXPECT_FALSE(r.valueForKey(key).has_value()) << key;
    }
}

TEST(Reservation, EqualityAndHashFollowTheReservationGuid)
{
    const FOCReservation a(sample(), nullptr);
    FComSession::ReservationType renamed = sample();
    renamed.strName = L"Other";
    const FOCReservation b(renamed, nullptr);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.hash(), b.hash());
    FComSession::ReservationType other = sample();
    other.guidReservation = FGUID(9, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_FALSE(a == FOCReservation(other, nullptr));
}

TEST(Reservation, WithoutACoreSessionUsingDoesNothing)
{
    RecordingOwner owner;
    FOCReservation r(sample(), &owner);
    r.useReservation();
    r.clearReservation();
    // Clearing ends the use only: the record keeps its GUID, so a later
    // edit or deletion still names this reservation.
    EXPECT_EQ(r.getReservation().guidReservation, sample().guidReservation);
    EXPECT_TRUE(owner.updates.empty());
    EXPECT_TRUE(owner.deletes.empty());
}

TEST(Reservation, DatesConvertBothWays)
{
    const FOCDate dates[] = {utc(1970, 1, 1, 0, 0, 0), utc(2000, 2, 29, 12, 34, 56), utc(1969, 12, 31, 23, 59, 59),
                             utc(2100, 12, 31, 23, 59, 59) + milliseconds(999)};
    for (const FOCDate date : dates) {
        EXPECT_EQ(focDate(coreTime(date)), date);
    }
    const FTime leap = coreTime(utc(2000, 2, 29, 12, 34, 56) + milliseconds(250));
    EXPECT_EQ(leap.Month(), 2);
    EXPECT_EQ(leap.Day(), 29);
    EXPECT_EQ(leap.MilliSeconds(), 250);
    EXPECT_EQ(focDate(FTime()), FOCDate{});
}

TEST(BinaryData, SharesTheBufferWithoutCopying)
{
    FOCBinaryData::Buffer buffer(new TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>("abcdef"), 6));
    const auto data = FOCBinaryData::objectWithRFBinary(&buffer);
    ASSERT_EQ(data->length(), 6u);
    EXPECT_EQ(data->bytes(), buffer->Data());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), "abcdef");
    // The object keeps the buffer alive after the caller lets go.
    const unsigned char* bytes = buffer->Data();
    buffer = FOCBinaryData::Buffer();
    EXPECT_EQ(data->bytes(), bytes);
    EXPECT_EQ(data->bytes()[5], 'f');

    FOCBinaryData::Buffer empty(new TFBinary<unsigned char>());
    EXPECT_EQ(FOCBinaryData::objectWithRFBinary(&empty)->length(), 0u);
    EXPECT_EQ(FOCBinaryData::objectWithRFBinary(&empty)->bytes(), nullptr);
    EXPECT_EQ(FOCBinaryData::objectWithRFBinary(nullptr)->length(), 0u);
}

}  // namespace
