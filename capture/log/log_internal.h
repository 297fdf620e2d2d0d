// Pieces of the log folder that only the log folder uses.
#pragma once

namespace capture {

// Gathers the appends until the matching end into one write, line feeds inside
// included (a command line whose argument holds a line feed is one line).
void build_log_begin_record();
// Flushes a gathered record that ends in a line feed; 0 when the log is disabled.
int build_log_end_record();
// Ends every record being gathered, so that the next line flushes.
void build_log_drop_records();
// The system's text for err, from static storage.
const char* error_text(int err);

}  // namespace capture
