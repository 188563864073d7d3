#pragma once

#include <QSize>
#include <Qt>

// Where Form1's parts sit, for the files that place them.
namespace qm::form_geometry {

// Panel 1 holds the login's summary; it takes room from panel 0 (the running script's name,
// empty then) when its text needs more. The progress bar covers panel 3.
inline constexpr int kPanelWidths[4] = {130, 250, 120, 200};
inline constexpr int kPanelZeroLeast = 40;
// While a server message shows, panel 1 keeps only the room its text needs.
inline constexpr int kPanelOneLeast = 60;
inline constexpr Qt::Alignment kPanelAlignments[4] = {Qt::AlignLeft, Qt::AlignHCenter,
                                                      Qt::AlignHCenter, Qt::AlignLeft};

// The size the window was drawn for, and its least: the header, the login's controls and the
// status bar keep their places; the tree, the viewer and the log take what is added.
inline constexpr QSize kDrawnSize(796, 600);
inline constexpr int kHeaderHeight = 97;
inline constexpr int kLoginTop = 97;
inline constexpr int kLoginHeight = 104;
inline constexpr int kPagesTop = 201;
inline constexpr int kStatusHeight = 23;
inline constexpr int kTreeWidth = 221;
inline constexpr int kProgressLeft = 504;
inline constexpr int kProgressWidth = 280;

}  // namespace qm::form_geometry
