/*
 * Joins fixed Qt style rules and the palette's colours into one text and hands it out by
 * reference. The first call of the accessor runs the builder and keeps the result in a static
 * string; later calls return that same string. The builder only appends, so the order of its
 * statements is the order of the rules in the sheet.
 */
#include "style_sheet.h"

#include "config/constants.h"

#include <string>

namespace quorrin {

namespace {

// Rules combine by Qt's cascade: between rules of equal specificity the
// later one wins, so the order below carries meaning (a pressed
// primary button under the mouse shows rule 12, not the hover of rule 11).
std::string _build_sheet()
{
    using namespace palette;
    std::string s;
    // Appends the parts with nothing between them, then one line break. Spaces and semicolons
    // around a colour must therefore stand in the literals. The views need to live only for the
    // call, since their text is copied into `s`.
    auto add = [&s](std::initializer_list<std::string_view> parts) {
        for (std::string_view part : parts)
            s += part;
        s += '\n';
    };

    s += '\n';
    // A type selector ranks below an object name, so this colour is a default: #status-label, for
    // instance, still gets white text.
    add({"QWidget { font-family: \"Microsoft YaHei\", sans-serif; color: ", TEXT, "; }"});
    add({"#app-title { font-size: 26px; font-weight: 600; color: ", PRIMARY, "; }"});
    add({"#app-subtitle { font-size: 13px; color: ", TEXT_MUTED, "; margin-bottom: 6px; }"});
    add({"#topbar {"});
    add({"    background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 ", PRIMARY,
         ", stop:1 ", PRIMARY_LIGHT, ");"});
    add({"}"});
    add({"#status-label { color: white; font-size: 13px; }"});
    add({"#seg {"});
    add({"    padding: 8px; border: 1px solid ", PRIMARY_LIGHT, "; background: ", SURFACE,
         "; color: ", TEXT, "; font-size: 14px;"});
    add({"}"});
    // The attribute adds to the specificity, so this rule beats the plain #seg rule wherever it
    // stands. A bool property set to true matches too, as Qt compares its text form.
    add({"#seg[active=\"true\"] { background: ", PRIMARY, "; color: white; font-weight: 600; }"});
    add({"QLineEdit {"});
    add({"    padding: 8px 10px; border: 1px solid #D1D5DB; border-radius: 8px; background: ",
         SURFACE, "; font-size: 14px;"});
    add({"}"});
    // Keeps the 1px width of the unfocused border, so the text does not shift when focus arrives.
    add({"QLineEdit:focus { border: 1px solid ", PRIMARY_LIGHT, "; }"});
    add({"#primary-btn {"});
    add({"    padding: 9px 18px; border: none; border-radius: 8px; background: ", PRIMARY,
         "; color: white; font-size: 14px; font-weight: 600;"});
    add({"}"});
    add({"#primary-btn:hover { background: ", PRIMARY_LIGHT, "; }"});
    add({"#primary-btn:pressed { background: ", PRIMARY, "; }"});
    add({"#ghost-btn {"});
    add({"    padding: 6px 12px; border: 1px solid rgba(255,255,255,0.6); border-radius: 8px;"
         " background: transparent; color: white; font-size: 13px;"});
    add({"}"});
    add({"#ghost-btn:hover { background: rgba(255,255,255,0.15); }"});
    add({"#msg-area { background: ", BG, "; border: none; }"});
    add({"#input {"});
    add({"    border: 1px solid #D1D5DB; border-radius: 10px; background: ", SURFACE,
         "; padding: 8px 10px; font-size: 14px;"});
    add({"}"});
    add({"#bubble {"});
    add({"    background: ", SURFACE, "; border-radius: 12px; padding: 8px 12px; font-size: 14px;"
         " border: 1px solid #ECEFF3;"});
    add({"}"});
    add({"#bubble-image { border-radius: 12px; }"});
    add({"#meta { color: ", TEXT_MUTED, "; font-size: 12px; }"});
    add({"#system-notice { color: ", TEXT_MUTED, "; font-size: 12px; padding: 2px; }"});
    add({"#nav { background: #0E2A47; }"});
    add({"#nav-item {"});
    add({"    text-align: left; border: none; border-radius: 8px; background: transparent;"
         " color: #E5EDF5; padding: 6px;"});
    add({"}"});
    // Two states outrank the one in the :checked rule: a checked entry under the mouse takes this
    // background but keeps the white, bold text.
    add({"#nav-item:hover:!disabled { background: rgba(255,255,255,0.12); }"});
    add({"#nav-item:checked { background: ", PRIMARY_LIGHT, "; color: white; font-weight: 600; }"});
    // Ranks equal to :checked and comes later, so an entry both checked and disabled shows grey
    // text without the highlight.
    add({"#nav-item:disabled { color: #5B6B7B; background: transparent; }"});
    add({"#nav-collapse {"});
    add({"    border: none; background: rgba(255,255,255,0.15); color: white; border-radius: 6px;"
         " font-size: 14px;"});
    add({"}"});
    add({"#nav-collapse:hover { background: rgba(255,255,255,0.30); }"});
    add({"#nav-exit {"});
    add({"    margin: 8px 12px 14px 12px; border: 1px solid rgba(255,255,255,0.40);"
         " background: transparent; color: #E5EDF5; border-radius: 8px; padding: 8px;"
         " font-size: 14px;"});
    add({"}"});
    add({"#nav-exit:hover { background: rgba(255,255,255,0.12); }"});
    add({"#ai-page { background: #ECEFF3; }"});
    return s;
}

} // namespace

const QString& app_style_sheet()
{
    // Initialised once even if threads race to the first call.
    static const QString sheet = QString::fromStdString(_build_sheet());
    return sheet;
}

} // namespace quorrin
