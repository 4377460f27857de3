// SPDX-License-Identifier: BSD-2-Clause
#include "recv/open_gate.h"

#include "common/counters.h"
#include "common/settings.h"
#include "log/log.h"
#include "recv/recv_test.h"

namespace {

OpenGateState Gate;

enum Answer { ADMITTED, REFUSED_RATE, REFUSED_BURST };

// a is the number of attempts made before this one in the current second, and a refused attempt
// counts too. With maxopenspersec 10 and maxopen 100, attempts 0 to 9 are always admitted,
// attempts 10 to 99 only while secondsSinceFlush is at most 1, and any attempt after those is
// refused. A maxopenspersec of 0 or less admits everything.
Answer Ask() {
    int32_t a = Gate.attempts;
    Gate.attempts = a + 1;
    int32_t m = Settings.maxopenspersec;
    int32_t big = Settings.maxopen;
    if (m <= 0 || a < m) return ADMITTED;
    if (Gate.secondsSinceFlush <= 1 && a < big) return ADMITTED;
    // Blamed on the burst only when the burst allowance was in force and above the rate; otherwise
    // blamed on the rate.
    return Gate.secondsSinceFlush <= 1 && big > m ? REFUSED_BURST : REFUSED_RATE;
}

}  // namespace

// A refusal is blamed on its limit when it happens: a reset later in the same
// second changes the limit for the attempts after it, not for those before.
bool OpenGate_Allow() {
    Answer answer = Ask();
    if (answer == REFUSED_BURST) Totals.droppedBurst++;
    if (answer == REFUSED_RATE) Totals.droppedRate++;
    return answer == ADMITTED;
}

// Counts the attempt like OpenGate_Allow but records no drop.
bool OpenGate_Try() { return Ask() == ADMITTED; }

void OpenGate_Tick() {
    // Reports only the drops added since the last tick, as the difference of the running totals.
    uint64_t rate = Totals.droppedRate - Gate.reportedRate;
    uint64_t burst = Totals.droppedBurst - Gate.reportedBurst;
    if (rate > 0)
        Log_Msg(LOGLEVEL_FILE, "drops: ignored %u file open attempts. maxopenspersec (%u) exceeded.",
                Counters_Print(rate), static_cast<unsigned>(Settings.maxopenspersec));
    if (burst > 0)
        Log_Msg(LOGLEVEL_FILE,
                "drops: ignored %u file open attempts. maxopen (%u) exceeded during a single second.",
                Counters_Print(burst), static_cast<unsigned>(Settings.maxopen));
    Gate.reportedRate = Totals.droppedRate;
    Gate.reportedBurst = Totals.droppedBurst;
    // Saturates so a long quiet run cannot overflow it.
    if (Gate.secondsSinceFlush < INT32_MAX) Gate.secondsSinceFlush++;
    Gate.attempts = 0;
}

void OpenGate_Reset() { Gate.secondsSinceFlush = 0; }

OpenGateState& OpenGate_State() { return Gate; }

void OpenGate_TestReset() {
    Gate = OpenGateState{};
    // The reported totals are matched to the current ones so that drops from before the reset are
    // not logged at the next tick.
    Gate.reportedRate = Totals.droppedRate;
    Gate.reportedBurst = Totals.droppedBurst;
}
