#pragma once

#include <QString>
#include <cstdio>
#include <functional>

namespace qm::cli {

// The line on a terminal's standard error that shows which script runs, redrawn in place.
// Disabled, it writes nothing at all.
class ProgressLine {
public:
    ProgressLine(std::FILE* err, bool enabled, std::function<int()> errorsSoFar);

    // Shows script `number` of `total`.
    void show(int number, int total, const QString& name);
    // The server's newest message for the running script, after the count; empty: none.
    void setMessage(const QString& message);
    // Shows a line of its own while no script runs (a wait before the run); empty: takes it off.
    void showWait(const QString& text);
    // Takes the line off the screen while something else is written, and puts it back.
    void hide();
    void redraw();
    // Takes the line off for good.
    void finish();

    // The line's text, at most `width` characters; the message gets the room the rest leaves.
    static QString text(int number, int total, const QString& name, int errors, int width,
                        const QString& message = QString());

private:
    int width() const;

    std::FILE* m_err;
    bool m_enabled;
    std::function<int()> m_errorsSoFar;
    bool m_shown = false;
    bool m_active = false;
    int m_number = 0;
    int m_total = 0;
    QString m_name;
    QString m_message;
    QString m_drawn;  // what the terminal shows while m_shown
};

}  // namespace qm::cli
