// quanzop: the calculator window.
#include "QuanzopApplication.h"
#include "primeUnitMain.h"

// Builds the application before the window, then runs its event loop.
int main(int argc, char** argv) {
    QuanzopApplication app(argc, argv);
    ThlLNC hlLNC;
    hlLNC.show();
    return app.exec();
}
