#include "session/TrackingStore.h"

#include "common/Error.h"
#include "session/Query.h"

namespace qm {

QStringList TrackingStore::bootstrapScript() {
    // clang-format off
    return {
        QStringLiteral("USE [dbVantorel]"),
        QStringLiteral("GO"),
        QString(),
        QStringLiteral("IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = N'tQuillmark')"),
        QStringLiteral("BEGIN"),
        QString(),
        QStringLiteral("   /****** Object:  Table [dbo].[tQuillmark]    Script Date: 10/02/2022 22:35:31 ******/"),
        QStringLiteral("   SET ANSI_NULLS ON"),
        QString(),
        QStringLiteral("   SET QUOTED_IDENTIFIER ON"),
        QString(),
        QStringLiteral("   SET ANSI_PADDING ON"),
        QString(),
        QStringLiteral("   CREATE TABLE [dbo].[tQuillmark]("),
        QStringLiteral("\t[id] [int] IDENTITY(1,1) NOT NULL,"),
        QStringLiteral("\t[patchfile] [varchar](128) NULL,"),
        QStringLiteral("\t[md5] [varchar](50) NULL,"),
        QStringLiteral("\t[datahora] [datetime] NULL"),
        QStringLiteral("   ) ON [PRIMARY]"),
        QString(),
        QStringLiteral("   SET ANSI_PADDING OFF"),
        QString(),
        QStringLiteral("   ALTER TABLE [dbo].[tQuillmark] ADD  CONSTRAINT [DF_tQuillmark1_datahora]  DEFAULT (getdate()) FOR [datahora]"),
        QString(),
        QStringLiteral("END"),
        QString(),
        QStringLiteral("IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = N'tPatchVer')"),
        QStringLiteral("BEGIN"),
        QString(),
        QStringLiteral("   /****** Object:  Table [dbo].[tPatchVer]    Script Date: 10/02/2022 22:35:31 ******/"),
        QStringLiteral("   SET ANSI_NULLS ON"),
        QString(),
        QStringLiteral("   SET QUOTED_IDENTIFIER ON"),
        QString(),
        QStringLiteral("   SET ANSI_PADDING ON"),
        QString(),
        QStringLiteral("   CREATE TABLE [dbo].[tPatchVer]("),
        QStringLiteral("\t[id] [int] IDENTITY(1,1) NOT NULL,"),
        QStringLiteral("\t[patchver] [int] NULL,"),
        QStringLiteral("\t[datahora] [datetime] NULL"),
        QStringLiteral("   ) ON [PRIMARY]"),
        QString(),
        QStringLiteral("   SET ANSI_PADDING OFF"),
        QString(),
        QStringLiteral("   ALTER TABLE [dbo].[tPatchVer] ADD  CONSTRAINT [DF_tPatchVer1_datahora]  DEFAULT (getdate()) FOR [datahora]"),
        QString(),
        QStringLiteral("END"),
        QString(),
    };
    // clang-format on
}

int32_t TrackingStore::readRecordedVersion() {
    m_qry1.clearSQL();
    m_qry1.addSQL(QStringLiteral("select * from tPatchVer order by datahora desc"));
    m_qry1.Open();
    int32_t version = 0;
    if (!m_qry1.IsEmpty()) {
        const QVariant patchver = m_qry1.field(0, QStringLiteral("patchver"));
        version = patchver.isValid() ? patchver.toInt() : 0;
    }
    m_qry1.Close();
    return version;
}

namespace {
[[noreturn]] void notBuiltYet() {
    throw Error(kind::Library, QStringLiteral("not built yet"));
}
}  // namespace

TrackingStore::Lookup TrackingStore::lookupApplied(const QString&, const QString&) {
    notBuiltYet();
}

void TrackingStore::switchToTrackingDatabase() {
    notBuiltYet();
}

void TrackingStore::recordScript(const QString&, const QString&) {
    notBuiltYet();
}

void TrackingStore::recordVersion(int32_t) {
    notBuiltYet();
}

}  // namespace qm
