// The scan-core library's code tables (see codetables.h).
#include "binding/codetables.h"

extern "C" {

const std::int32_t tblResolutionList[kResolutionListSize] = {100,  150,  200,  300,  400,  600,
                                                             1200, 2400, 4800, 9600, 19200};

const std::uint16_t tblColorTypeToBpp[kColorTypeCount] = {24, 1, 1, 8, 8, 24};

const PaperListEntry tblPaperList[kPaperListSize] = {
    {0, 0, 0},          // 0: size detection
    {21000, 29700, 1},  // 1: A4
    {8500, 11000, 0},   // 2: Letter
    {8500, 14000, 0},   // 3: Legal
    {29700, 42000, 1},  // 4: A3
    {11000, 17000, 0},  // 5: Ledger
    {25700, 36400, 1},  // 6: B4
    {18200, 25700, 1},  // 7: B5
    {14800, 21000, 1},  // 8: A5
    {12800, 18200, 1},  // 9: B6
    {10500, 14800, 1},  // 10: A6
    {7250, 10500, 0},   // 11: Executive
    {4000, 6000, 0},    // 12
    {5000, 8000, 0},    // 13
    {3503, 5000, 0},    // 14
    {5000, 7000, 0},    // 15
    {10000, 14800, 1},  // 16: postcard
    {14800, 20000, 1},  // 17: double postcard
    {9000, 6000, 1},    // 18
    {6000, 9000, 1},    // 19
    {8500, 13000, 0},   // 20
    {8500, 13380, 0},   // 21
    {21500, 34500, 1},  // 22
    {4250, 0, 0},       // 23: open length
    {8500, 0, 0},       // 24: open length
};

}  // extern "C"
