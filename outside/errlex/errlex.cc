// The error-text library holds only data: its message table, read by callers that
// load it as a data file (LOAD_LIBRARY_AS_DATAFILE) and never run it. A shared
// library needs one object file; this is it.
extern "C" [[gnu::visibility("default")]] unsigned ErrLexTableVersion() {
    return 1;
}
