#pragma once

// SplashScreen: the opening animation. Fades in, fills its bar, fades out,
// hides and emits finished() once; a press on the card skips ahead.

#include <QWidget>

namespace quorrin {

class SplashScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int TOTAL_MS = 3000;
    static constexpr int FADE_IN_MS = 600;
    static constexpr int FADE_OUT_MS = 500;
    static constexpr int RADIUS = 18;

    SplashScreen();
    void play();

signals:
    void finished();
};

} // namespace quorrin
