# Opens the suite's ledger: empty, with the time the suite started.
file(REMOVE_RECURSE "${LEDGER}")
file(MAKE_DIRECTORY "${LEDGER}/roots")
string(TIMESTAMP now "%s" UTC)
file(WRITE "${LEDGER}/started" "${now}")
