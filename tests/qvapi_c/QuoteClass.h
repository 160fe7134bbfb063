// The keyed quote class the peer tests subscribe to, as the gateway test peer serves it: its
// dictionary text and the host's C layout of it.
#ifndef QV_TESTS_QVAPI_C_QUOTECLASS_H
#define QV_TESTS_QVAPI_C_QUOTECLASS_H

namespace qvapitest {

constexpr unsigned long kQuote = 5501;
inline constexpr char kQuoteClasses[] = R"(
STRUCT PQuote 5501
  ULONG Id
  DOUBLE Px
  STRING Name[9]
ENDSTRUCT
KEY PQuote ById 1 KEYUNIQUE
  Id KEYTYPE(ULONG,KEYA)
ENDKEY
)";
struct PQuote {
    unsigned long Id;
    double Px;
    char Name[10];
};

}  // namespace qvapitest

#endif
