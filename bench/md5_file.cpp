// Prints the fingerprint of each file named on the command line, one per line, as md5sum does,
// so that compare_md5.sh and status_release.sh can time both as whole processes. With
// `--pool N` first, the files are read as the catalogue reads a release: fingerprint and
// decoding check on a pool of N threads (0: one per core).
#include <cstdio>
#include <cstring>

#include <QString>
#include <QStringList>

#include "catalogue/FileMD5.h"
#include "catalogue/FingerprintCache.h"
#include "common/Error.h"

int main(int argc, char** argv) {
    int first = 1;
    int pool = -1;
    if (argc > 2 && std::strcmp(argv[1], "--pool") == 0) {
        pool = std::atoi(argv[2]);
        first = 3;
    }
    QStringList paths;
    for (int i = first; i < argc; ++i) {
        paths << QString::fromLocal8Bit(argv[i]);
    }
    qm::FingerprintCache cache;
    if (pool >= 0) {
        cache.read(paths, static_cast<unsigned>(pool));
    }
    int status = 0;
    for (int i = 0; i < paths.size(); ++i) {
        try {
            const QString md5 = pool >= 0 ? cache.of(paths[i]).md5 : qm::FileMD5(paths[i]);
            std::printf("%s  %s\n", qPrintable(md5), argv[first + i]);
        } catch (const qm::Error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            status = 1;
        }
    }
    return status;
}
