#include <gtest/gtest.h>

#include "console/ErrorDialogText.h"

namespace qm {
namespace {

const QString kTail = QStringLiteral(
    "\n\nPress OK to ignore and risk data corruption.\nPress Abort to kill the program.");

struct DialogCase {
    const char* message;
    const char* shown;
};

class ErrorDialogTextTest : public ::testing::TestWithParam<DialogCase> {};

TEST_P(ErrorDialogTextTest, FullStopThenTheTwoSentences) {
    EXPECT_EQ(errorDialogText(QString::fromUtf8(GetParam().message)),
              QString::fromUtf8(GetParam().shown) + kTail);
}

const DialogCase kCases[] = {
    {"File not found", "File not found."},
    {"Already ends.", "Already ends."},
    {"", ""},
    {"Ends with a blank ", "Ends with a blank ."},
    {"Ellipsis...", "Ellipsis..."},
    {"first line\r\nsecond", "first line\r\nsecond."},
};

INSTANTIATE_TEST_SUITE_P(Cases, ErrorDialogTextTest, ::testing::ValuesIn(kCases));

TEST(ApplicationTitle, FileNameWithoutFolderAndExtension) {
    EXPECT_EQ(applicationTitle(QStringLiteral("/opt/tool/quillmark")), QStringLiteral("quillmark"));
    EXPECT_EQ(applicationTitle(QStringLiteral("/opt/tool/quillmark.bin")),
              QStringLiteral("quillmark"));
    EXPECT_EQ(applicationTitle(QStringLiteral("/opt/v1.2/run.me.exe")), QStringLiteral("run.me"));
    EXPECT_EQ(applicationTitle(QStringLiteral("quillmark")), QStringLiteral("quillmark"));
}

}  // namespace
}  // namespace qm
