// The number boxes of the Factoring, Primality and Next prime pages take expressions: the value
// is worked on, the factoring report names the expression, and a bad one gets one message box.
#include "GuiFixture.h"

#include <QCheckBox>

namespace qz::test {
namespace {

TEST_F(WindowTest, FactoringBoxTakesAnExpression) {
    showPage("tabFactoring");
    type("rchNumber", QStringLiteral("2^128+1"));
    {
        ModalWatcher watcher;
        click("btCalc");
        EXPECT_TRUE(watcher.texts.isEmpty()) << watcher.texts.join('|').toStdString();
    }
    const QString report = text("rchFactors");
    EXPECT_TRUE(report.startsWith(QStringLiteral(
        "Factorization of: 2^128+1 = 340282366920938463463374607431768211457 (39 digits, 129 "
        "bits, base: 10)\n")))
        << report.toStdString();
    EXPECT_TRUE(report.endsWith(QStringLiteral(
        "\nFactors:\n59649589127497217 x 5704689200685129054721\nEnd of Factorization\n\n")))
        << report.toStdString();
    EXPECT_EQ(status(), QStringLiteral("Ready..."));

    type("rchNumber", QStringLiteral("2^128+"));
    ModalWatcher watcher;
    click("btCalc");
    EXPECT_EQ(
        watcher.texts,
        QStringList{"Invalid expression at 7: the expression ends where a number is expected"});
    EXPECT_TRUE(text("rchFactors").isEmpty());
    EXPECT_EQ(status(), QStringLiteral("Ready..."));
}

TEST_F(WindowTest, PrimalityAndNextPrimeBoxesTakeExpressions) {
    showPage("tabPrimality");
    type("rchPrimeNum", QStringLiteral("2^89-1"));
    ModalWatcher watcher;
    click("btCalc");
    EXPECT_EQ(text("rchPrimeResults"), "***Baillie-PSW Primality Test***\n\nValue is Prime");

    showPage("tabNextPrime");
    get<QCheckBox>("chkSafePrime")->setChecked(false);
    type("rchNextPrime", QStringLiteral("10^20"));
    click("btCalc");
    EXPECT_EQ(text("rchNextPrimeResult"), "100000000000000000039");
    // Literals are in the Base box's base.
    get<QSpinBox>("spBase")->setValue(16);
    type("rchNextPrime", QStringLiteral("ff + 1"));
    click("btCalc");
    EXPECT_EQ(text("rchNextPrimeResult"), "101");
    EXPECT_TRUE(watcher.texts.isEmpty()) << watcher.texts.join('|').toStdString();
}

} // namespace
} // namespace qz::test
