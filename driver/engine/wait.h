// Bounded waits measured in time.
//
// The driver cannot read a clock, so a wait keeps its own account of the
// time it has spent: the busy waits it makes. The first WAIT_SPIN_POLLS polls
// of a wait run back to back, which serves every sound target that answers
// within a few hundred bus cycles at full speed; they are not counted. After
// that, every poll is preceded by a WAIT_STALL_US busy wait, which is. The
// account is thus a lower bound of the time that has passed; the real time
// exceeds it by the polls' own I/O cycles (the spin polls, and one poll per
// stall, a few microseconds at most on a 16-bit PC Card). A wait ends when
// its account reaches its limit.
//
// Every engine wait on a bus signal goes through here, so no target can
// hold the processor beyond the limit its wait names.
#ifndef CARDSCSI_ENGINE_WAIT_H
#define CARDSCSI_ENGINE_WAIT_H

#include "../platform/scsiport.h"

#define WAIT_SPIN_POLLS 1000
#define WAIT_STALL_US 10

typedef struct _WaitBudget {
    ULONG Polls;      // polls made so far
    ULONG SpentUs;    // time accounted so far, in microseconds
    ULONG LimitUs;    // the bound
} WaitBudget;

static inline void WaitStart(WaitBudget* Wait, ULONG LimitUs) {
    Wait->Polls = 0;
    Wait->SpentUs = 0;
    Wait->LimitUs = LimitUs;
}

// Call after a poll that did not see what the wait is for. Returns FALSE when
// the bound has been reached and the caller must give up; otherwise it may
// have stalled, and the caller polls again.
static inline BOOLEAN WaitContinue(WaitBudget* Wait) {
    if (Wait->SpentUs >= Wait->LimitUs) {
        return FALSE;
    }
    Wait->Polls++;
    if (Wait->Polls > WAIT_SPIN_POLLS) {
        ScsiPortStallExecution(WAIT_STALL_US);
        Wait->SpentUs += WAIT_STALL_US;
    }
    return TRUE;
}

#endif  // CARDSCSI_ENGINE_WAIT_H
