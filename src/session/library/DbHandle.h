#pragma once

#include <memory>

// The client library's session type, declared as sybdb.h declares it, so that users of the
// session classes need not see the library's header (and its FAIL and SUCCEED macros).
struct tds_dblib_dbprocess;
typedef struct tds_dblib_dbprocess DBPROCESS;
struct tds_dblib_loginrec;
typedef struct tds_dblib_loginrec LOGINREC;

namespace qm {

class DbLibrary;

// Frees a login record (LOGINREC) through the loaded library.
struct LoginFreer {
    const DbLibrary* library = nullptr;
    void operator()(LOGINREC* login) const;
};
using LoginRecord = std::unique_ptr<LOGINREC, LoginFreer>;

}  // namespace qm
