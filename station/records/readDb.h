// records.db opened to read, for the records' own readers (the loader, the
// line's rules): one way to open it, whatever reads it. Only records/
// includes this.
#pragma once

#include <string>

#include "records/sqlite.h"

namespace station::records {

// Opens `path` (records.db of `dir`) to read: its schema version (one this
// gwtest reads) and whether it is read as it lies on disk (immutable: a
// directory this user cannot write). False with a message when there is no
// such file, it is not a records file, or a newer gwtest wrote it.
bool openToRead(const std::string &dir, const std::string &path, sqlite::Db &db, int &version, bool &immutable,
                std::string &error);

} // namespace station::records
