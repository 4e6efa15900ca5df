// The agent's two session-bus signal readers over argument lists of any
// length, types and texts: each takes only its own shape, never both, the
// report's states are the list's numbers, and whatever states a report
// brings, the permission rules ask for at most one permission next.

#include <QList>
#include <QString>
#include <QVariant>
#include <cstddef>
#include <cstdint>

#include "AgentPermissionDialog.h"
#include "AgentPermissionRules.h"
#include "AgentSettingsSignal.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::fuzzCheck;

namespace {

// A selector byte modulo 7 picks the type. Two cases give fixed names because random bytes would
// hardly ever spell the one an accepted report must start with.
QVariant argument(Testing::Reader& in)
{
    switch (in.byte() % 7) {
    case 0:
        return QVariant(static_cast<int>(in.number()));
    case 1:
        return QVariant(static_cast<uint>(in.number()));
    case 2:
        return QVariant(QStringLiteral("com.kalmo.remote.PermissionInfo"));
    case 3:
        return QVariant(QStringLiteral("com.kalmo.remote.GUIAgentSettings"));
    case 4: {
        QByteArray bytes;
        for (int length = in.byte() % 48; length > 0; --length) {
            bytes.append(static_cast<char>(in.byte()));
        }
        // fromUtf8 replaces invalid sequences, so any bytes still make a valid QString.
        return QVariant(QString::fromUtf8(bytes));
    }
    case 5:
        return QVariant(in.byte() % 2 == 0);
    default:
        return QVariant(static_cast<double>(in.number()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Testing::Reader in(data, size);
    QList<QVariant> arguments;
    // Zero to five arguments, so lists both shorter and longer than a report's three are tried.
    for (int count = in.byte() % 6; count > 0; --count) {
        arguments.append(argument(in));
    }

    // Both start at -7, so a reader that accepts a report without filling them in fails the
    // comparison with the list below, unless the list itself holds -7.
    int accessibility = -7;
    int recording = -7;
    const bool report = agentReadPermissionReport(arguments, accessibility, recording);
    const bool settings = agentIsSettingsRequest(arguments);
    fuzzCheck(!(report && settings));
    if (settings) {
        fuzzCheck(arguments.size() == 1);
    }
    if (!report) {
        return 0;
    }
    fuzzCheck(arguments.size() == 3 && arguments[0].toString() == QLatin1String("com.kalmo.remote.PermissionInfo"));
    fuzzCheck(arguments[1].toInt() == accessibility && arguments[2].toInt() == recording);

    // The accepted numbers go in unfiltered; normalise() must run before states() is read, since
    // the loop expects only the three named states.
    AgentPermissionRules rules;
    rules.begin(true);
    rules.preLoginReport(accessibility, recording);
    const bool haveAll = rules.normalise();
    int askedNext = 0;
    bool allGranted = true;
    for (const int state : rules.states()) {
        fuzzCheck(state == PermissionGranted || state == PermissionAskNext || state == PermissionUnknown);
        askedNext += state == PermissionAskNext ? 1 : 0;
        allGranted = allGranted && state == PermissionGranted;
    }
    // Recomputed from the states: one granted and one ask-next gives haveAll false and a count of
    // 1, which passes; two ask-next count 2 and fail.
    fuzzCheck(haveAll == allGranted && askedNext == (haveAll ? 0 : 1));
    return 0;
}
