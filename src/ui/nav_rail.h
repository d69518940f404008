#pragma once

// NavRail: the chat window's navigation rail: the title, the collapse
// button, one checkable item per page and the exit button.

#include <QString>
#include <QWidget>

#include <utility>
#include <vector>

class QLabel;
class QPushButton;

namespace quorrin {

inline constexpr int NAV_WIDTH_EXPANDED = 200;
inline constexpr int NAV_WIDTH_COLLAPSED = 60;

class NavRail : public QWidget {
    Q_OBJECT
public:
    explicit NavRail(QWidget* parent);

    // Appends an item for page `idx` (items are made in page order).
    QPushButton* _make_nav_item(const QString& icon, const QString& text, bool enabled, int idx);

    // Exactly the enabled item of page `idx` is checked afterwards.
    void select(int idx);
    void set_expanded(bool expanded);
    bool expanded() const { return _expanded; }

    QLabel* nav_title = nullptr;
    QPushButton* collapse_btn = nullptr;
    std::vector<std::pair<QPushButton*, QLabel*>> nav_items;
    QPushButton* exit_btn = nullptr;

signals:
    void page_requested(int idx);   // an item was pressed, however
    void collapse_requested();
    void exit_requested();

private:
    void _on_item_toggled(int idx, bool checked);
    void _paint_item(size_t i);

    std::vector<QLabel*> _nav_icons;   // the icon label of each item

    bool _expanded = true;
    bool _selecting = false;   // select() is setting the items itself
    int _current = 0;
};

} // namespace quorrin
