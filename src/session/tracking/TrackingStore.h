#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>

namespace qm {

class Query;

// The record, inside dbVantorel itself, of which scripts and release versions were applied.
// Every statement goes through the one query it is given.
class TrackingStore {
public:
    explicit TrackingStore(Query& query) : m_query(query) {}

    // The text of the bootstrap runner tQuillmark, which creates the tracking tables and the run
    // journal when missing.
    static QStringList bootstrapScript();

    // "select * from tPatchVer order by datahora desc": the first row's patchver, 0 when there
    // is no row or it is null.
    int32_t readRecordedVersion();

    struct Lookup {
        bool applied = false;
        QString appliedAt;  // text form of the first returned row's datahora
    };
    Lookup lookupApplied(const QString& scriptName, const QString& fingerprint);
    void switchToTrackingDatabase();   // sends switchStatement()
    static QString switchStatement();  // "USE dbVantorel"
    void recordVersion(int32_t patchVersion);
    static QString recordVersionStatement(int32_t patchVersion);

    // datahora as shown to the operator: the regional short date, and the long time unless it
    // is midnight; empty for a null.
    static QString recordedTimeText(const QVariant& datahora);

private:
    void execute(const QString& statement);

    Query& m_query;
};

}  // namespace qm
