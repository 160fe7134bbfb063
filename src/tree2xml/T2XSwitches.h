// The class build's process-wide switches, read by the writer, the parser and the fill.
#pragma once

#include <atomic>

namespace tree2xml::sw {
extern std::atomic<int> escapedata;       // sub-node form escapes node texts
extern std::atomic<int> newmanageattr;    // attributes kept and written as a list
extern std::atomic<int> managehshattr;    // attributes kept in a list and a hash
extern std::atomic<int> skipnewline;      // one-byte tab and line-feed chunks are kept
extern std::atomic<int> outputlatin1;     // texts converted to ISO-8859-1 as they are stored
extern std::atomic<int> datetimeaslong;   // date and time fields read as plain numbers
}  // namespace tree2xml::sw
