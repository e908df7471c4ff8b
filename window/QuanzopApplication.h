// The application object: platform texts, fonts and look, and the default handler that shows
// the message of an error no action caught instead of letting it end the program.
#pragma once

#include <QApplication>

class QuanzopApplication : public QApplication {
public:
    QuanzopApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Fonts, title and style sheet; also used by tests that make their own application object.
void ApplyQuanzopLook(QApplication& app);
