// Construction of the ADO stand-in objects over SQLite (see adofacade.h).
#pragma once

#include <sqlite3.h>

#include <string>

#include "tvgstat/adofacade.h"

namespace tvgstat {

// A connection on an open database handle, which it closes when it goes.
HRESULT CreateAdoConnection(sqlite3* db, _Connection** out);
// Opens the database file read-only as a new connection.
HRESULT OpenAdoConnection(const std::string& hostPath, _Connection** out);
HRESULT CreateAdoCommand(_Command** out);

}  // namespace tvgstat
