// CALCULATE on the Advanced page: one entry per sub-page. The actions of these pages are not in
// the program yet, so CALCULATE there only switches the buttons off and on again.
//
// Each entry binds its action to the page's controls the way the Basic pages do in
// primeUnitMain.cpp: read the boxes, call the action with state_.settings() (and
// state_.flags() for the stop buttons) and host_, write the returned texts. An action that
// reports progress into a box sets host_.progressSink for its run; btCalcClick resets it.
#include "primeUnitMain.h"

// Factoring: rchNumber and chkPollard in; rchFactors and stfactTime out; btPauseFactorization
// (Suspend) is the action's to enable and disable, btAbortFactorization is switched by
// btCalcClick.
void ThlLNC::runFactoring() {}

// Primality Testing: rchPrimeNum, rbBPSW / rbMR and spnRabin in; rchPrimeResults out.
void ThlLNC::runPrimality() {}

// Next Probable Prime: rchNextPrime and chkSafePrime in; rchNextPrimeResult out;
// btAbortNextPrime is shown only while a safe-prime search runs.
void ThlLNC::runNextPrime() {}

// Continued Fractions: edCNum, edCSquare, edCDen, spConvergents and chkND in; rchCont,
// edConvergentCount and edPeriodCount out; CFTempFile names the text btSaveCF saves.
void ThlLNC::runContinuedFraction() {}
