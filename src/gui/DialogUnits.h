// Dialog units of the layouts: a quarter of the font's average character width across and
// an eighth of its height down, as the dialog templates are drawn. The average width is
// taken over the alphabet in both cases, the rule the templates were drawn with.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QRect>
#include <QSize>

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font) {
        QFontMetrics metrics(font);
        const QString alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        const int width = metrics.horizontalAdvance(alphabet);
        baseX_ = width > 0 ? (width / 26 + 1) / 2 : 6;
        baseY_ = metrics.height() > 0 ? metrics.height() : 13;
    }
    int X(int dlu) const { return (dlu * baseX_ + 2) / 4; }
    int Y(int dlu) const { return (dlu * baseY_ + 4) / 8; }
    QRect Rect(int x, int y, int w, int h) const { return QRect(X(x), Y(y), X(w), Y(h)); }
    QSize Size(int w, int h) const { return QSize(X(w), Y(h)); }

private:
    int baseX_;
    int baseY_;
};
