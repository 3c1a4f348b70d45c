// Holds the host's table of the records' 32-bit layout (platform/layout32.h)
// to the records as the image compiles them. Built with the image; it
// produces no code.
#include "state/records.h"
#include "platform/layout32.h"

#define CARDSCSI_SAME_RECORD_LAYOUT(Struct, Member, Offset, Size)          \
    static_assert(__builtin_offsetof(Struct, Member) == (Offset) &&        \
                      sizeof(((Struct*)0)->Member) == (Size),              \
                  "layout32.h: " #Struct "::" #Member " differs");
CARDSCSI_LAYOUT32_RECORDS(CARDSCSI_SAME_RECORD_LAYOUT)
