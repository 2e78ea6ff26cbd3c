#pragma once

// Shared by the screenshot programs and their tests: the dark palette the pictures are taken with,
// waiting for a view to settle, and running a program for its output.

#include <QEventLoop>
#include <QPalette>
#include <QQuickWindow>
#include <QTimer>

#include <array>
#include <cstdio>
#include <string>

namespace loftsound::test {

inline QPalette darkPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(30, 30, 30));
    palette.setColor(QPalette::WindowText, QColor(230, 230, 230));
    palette.setColor(QPalette::Base, QColor(20, 20, 20));
    palette.setColor(QPalette::Text, QColor(230, 230, 230));
    return palette;
}

// Two frames (the first lays out, the second draws the settled layout), then `pauseMs` for the
// animations to end.
inline void settle(QQuickWindow& view, int pauseMs) {
    for (int frame = 0; frame < 2; ++frame) {
        QEventLoop loop;
        QObject::connect(&view, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        view.update();
        loop.exec();
    }
    QEventLoop pause;
    QTimer::singleShot(pauseMs, &pause, &QEventLoop::quit);
    pause.exec();
}

// Runs `command` through the shell; its output, with "(exit status not 0)" appended on failure.
inline std::string runCommand(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 512> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe))
            out += buffer.data();
        if (::pclose(pipe) != 0) out += "\n(exit status not 0)";
    }
    return out;
}

} // namespace loftsound::test
