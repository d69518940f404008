#pragma once

// SplashScreen: the opening animation. Fades in, fills its bar, fades out,
// hides and emits finished() once; a press on the card skips ahead.
// finished() is delivered just after the animation step that ended the
// fade-out, so a receiver that runs a modal dialog does not hold up
// Qt's animations while the dialog is open.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

class QProgressBar;
class QPropertyAnimation;

namespace quorrin {

class SplashScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int TOTAL_MS = 3000;
    static constexpr int FADE_IN_MS = 600;
    static constexpr int FADE_OUT_MS = 500;
    static constexpr int RADIUS = 18;
    static constexpr int PROGRESS_MS = TOTAL_MS - FADE_IN_MS - FADE_OUT_MS;
    static constexpr int WIDTH = 440;
    static constexpr int HEIGHT = 280;

    enum class Phase { idle, fadein, progress, fadeout };

    SplashScreen();
    ~SplashScreen() override;
    void play();

    Phase phase() const { return _phase; }
    bool has_finished() const { return _finished; }
    QProgressBar* progress_bar() const { return _bar; }

signals:
    void finished();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void _run_progress();
    void _fade_out();
    void _done();
    void _center();
    QPropertyAnimation* _new_fade(qreal from, qreal to, int ms);
    void _retire_fade();

    Phase _phase = Phase::idle;
    bool _finished = false;
    QProgressBar* _bar = nullptr;
    QPropertyAnimation* _progress = nullptr;
    // The fade running now; a replaced one is stopped, cut off and released.
    QPropertyAnimation* _fade = nullptr;
};

// Top-left corner that centres a window of `size` on `available`; the
// halves are rounded down.
QPoint centered_position(const QRect& available, const QSize& size);

} // namespace quorrin
