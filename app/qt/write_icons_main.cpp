// Writes the dialog's icon, as the program draws it, into a hicolor icon theme tree for the
// Linux package: DIR/<n>x<n>/apps/NAME.png for each size the theme's folders name, or for the
// sizes given (the page's web app icons are 192 and 512).
//   tolvane-write-icons DIR NAME [SIZE...]
#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/qt/app_icon.h"

int main(int argc, char** argv) {
    std::vector<int> sizes;
    bool usable = argc >= 3;
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        usable = usable && size >= 16 && size <= 1024;
        sizes.push_back(size);
    }
    if (!usable) {
        std::fputs("usage: tolvane-write-icons DIR NAME [SIZE...]  (sizes 16 to 1024)\n", stderr);
        return 64;
    }
    if (sizes.empty()) sizes = {16, 24, 32, 48, 64, 128, 256};
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    for (const int size : sizes) {
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
        const QString path = QStringLiteral("%1/%2.png").arg(folder, name);
        if (!QDir().mkpath(folder) || !tolvane::DrawTolvaneIcon(size).save(path, "PNG")) {
            std::fprintf(stderr, "tolvane-write-icons: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
