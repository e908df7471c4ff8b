// ThlLNC: the calculator's main window. Pages of operations with tabs at the bottom, the
// right-hand panel (base, selected box, memory registers, clipboard), the bottom panel (Exit,
// status, CALCULATE). Every control carries its form name as object name, its Tag as the
// property "Tag" and its help context as the property "HelpContext".
#pragma once

#include "CFOutput.h"
#include "CalcState.h"
#include "HelpWindow.h"
#include "QtHost.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QVBoxLayout;

class TPasteRichEdit;

// "Linux", "FreeBSD", ... : the platform this build runs on, for the texts that name it.
QString PlatformName();

class ThlLNC : public QWidget {
    Q_OBJECT
public:
    explicit ThlLNC(QWidget* parent = nullptr);
    ~ThlLNC() override;

    qz::CalcState& state() { return state_; }
    QtHost& host() { return host_; }
    // Empty when the folder could not be found or made (the window still works).
    const std::string& AppDataFolder() const { return appDataFolder_; }
    const QString& MemoryRegister(int n) const { return memoryRegisters_.at(n - 1); }
    int SelectedBox() const { return selectedBox_; }
    QWidget* SelectedControl() const;
    HelpWindow* helpWindow() const { return help_; }

    // The names of the boxes the right-hand panel can act on, in their fixed order.
    static const std::array<const char*, 52>& SelectableBoxes();

public slots:
    void btCalcClick();
    void btContinuedStopClick();
    void SpeedButton1Click();
    void pgMainChange(int index);
    void spBaseChange(int value);
    void spBaseExit();
    void chkBaseLettersInUpperCaseClick();
    void rbPrimalityTestClick();
    void btSaveCFClick();
    void btSaveCertificateClick();
    void WMHelp();

    // The right-hand panel and the Configure page.
    void rchGeneralEnter(QWidget* box);
    void ClearSelectedBox();
    void btClearClick();
    void btCopyClick();
    void btPasteClick();
    void memSaveClick();
    void memReadClick();
    void memClearClick();
    void spnOptPrecClick();
    void spnOptPrecExit();
    void chkDigitGroupingClick();
    void chkUseEcmClick();
    void chkProvePrimalityClick();

    void SetStatus(const QString& text, qz::TColor colour);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Building the window (primeUnitMainPages.cpp).
    void buildWindow();
    QWidget* buildTitlePanel();
    QWidget* buildRightPanel();
    QWidget* buildBottomPanel();
    QWidget* buildBasicPage();
    QWidget* buildMiscPage();
    QWidget* buildAdvancedPage();
    QWidget* buildConfigurePage();
    QWidget* buildFactoringPage();
    QWidget* buildPrimalityPage();
    QWidget* buildNextPrimePage();
    QWidget* buildContinuedFractionsPage();
    QTabWidget* pageControl(const char* name, int helpContext);
    QWidget* subPage(QTabWidget* pages, const char* name, const QString& caption, int helpContext);
    TPasteRichEdit* numberBox(QVBoxLayout* layout, const char* name, const QString& label, int tag,
                              bool readOnly, int helpContext, int stretch = 1);
    QSpinBox* spinBox(const char* name, int min, int max, int value, int tag, int helpContext);
    QLabel* boxLabel(const QString& text);

    // CALCULATE, by sub-page (primeUnitMain.cpp); the Advanced ones in AdvancedActions.cpp.
    void bindActions();
    void bindKeyboard();
    void calculateFromKeyboard();
    void focusFirstBox();
    void enterFocusedBox();
    QString explainMessage(const QString& text) const;
    QWidget* activeSubPage() const;
    void runFactoring();
    void runPrimality();
    void runNextPrime();
    void runContinuedFraction();

    void FormCreate();
    void FormShow();
    void readSettingsIntoConfigurePage();
    void showHelp(int context);

    template <class T> T* control(const char* name) const {
        return findChild<T*>(QString::fromLatin1(name));
    }
    TPasteRichEdit* box(const char* name) const;
    void setBoxText(const char* name, const std::string& text);
    // Fills a result box (in steps when the number is huge) and returns once it is filled.
    void showResult(const char* name, const QString& text);
    std::string boxText(const char* name) const;
    void updatePasteButton();
    // Save on Continued Fractions: only while there is an expansion to save.
    void updateSaveButton();
    bool selectedIsWritable() const;

    qz::CalcState state_;
    QtHost host_;
    std::string appDataFolder_;
    std::array<QString, 3> memoryRegisters_;
    int selectedBox_ = -1;
    bool FirstShow = true;
    // CALCULATE is running; the "Ready..." it sets meanwhile waits for its end.
    bool calculating_ = false;
    std::optional<std::pair<QString, qz::TColor>> heldStatus_;
    bool settingConfigurePage_ = false;
    std::map<QWidget*, std::function<void()>> actions_;
    QPointer<HelpWindow> help_;
    // The text of the last continued-fraction expansion, kept for Save until the next
    // expansion or the window goes.
    qz::CFTempFile CFTempFile;
    // The certificate of the last primality proof, kept for Save certificate... until the next
    // test.
    std::string certificate_;
};
