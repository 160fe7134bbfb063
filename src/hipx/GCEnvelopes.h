// The envelope of each gateway wire message and the classes that the gateway module accepts from
// other modules, from the generated catalogue tables.
#ifndef HIPX_GCENVELOPES_H
#define HIPX_GCENVELOPES_H

#include <cstddef>

#include "DictCatalogue.h"

namespace qvdict_hipx {
extern const qvdict::Catalogue kCatalogue;
extern const qvdict::EnvelopePair kEnvelopes[];  // ascending by envelope
extern const std::size_t kNumEnvelopes;
extern const long kAccepted[];                   // ascending
extern const std::size_t kNumAccepted;
}  // namespace qvdict_hipx

namespace hipx {

// The envelope class that carries the wire record recordId, 0 when it has none.
long EnvelopeOfRecord(long recordId);
// The wire record that the envelope envelopeId carries, 0 when it is no envelope.
long RecordOfEnvelope(long envelopeId);
// Whether the gateway module takes this class when another module calls it.
bool IsAcceptedClass(long classId);

}  // namespace hipx

#endif
