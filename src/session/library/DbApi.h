#pragma once

#include <sybdb.h>

namespace qm {

// Every DB-Library entry point the program calls. The declarations come from sybdb.h; the
// addresses are looked up by name in the loaded library and stay null when it lacks one.
#define QM_DBLIB_ENTRY_POINTS(X) \
    X(dbinit)                    \
    X(dbexit)                    \
    X(dberrhandle)               \
    X(dbmsghandle)               \
    X(dblogin)                   \
    X(dbloginfree)               \
    X(dbsetlname)                \
    X(dbsetlversion)             \
    X(dbsetversion)              \
    X(dbsetlogintime)            \
    X(dbsetifile)                \
    X(dbversion)                 \
    X(tdsdbopen)                 \
    X(dbopen)                    \
    X(dbuse)                     \
    X(dbsetopt)                  \
    X(dbdead)                    \
    X(dbclose)                   \
    X(dbcmd)                     \
    X(dbfreebuf)                 \
    X(dbsqlexec)                 \
    X(dbsqlsend)                 \
    X(dbsqlok)                   \
    X(dbiordesc)                 \
    X(dbtds)                     \
    X(dbcancel)                  \
    X(dbsetinterrupt)            \
    X(dbresults)                 \
    X(dbnextrow)                 \
    X(dbhasretstat)              \
    X(dbretstatus)               \
    X(dbnumcols)                 \
    X(dbcolname)                 \
    X(dbcoltype)                 \
    X(dbdata)                    \
    X(dbdatlen)                  \
    X(dbconvert)                 \
    X(dbdatecrack)

struct DbApi {
#define QM_DBLIB_MEMBER(name) decltype(&::name) name = nullptr;
    QM_DBLIB_ENTRY_POINTS(QM_DBLIB_MEMBER)
#undef QM_DBLIB_MEMBER
};

}  // namespace qm
