// Lookups over the envelope and accepted-class tables of the gateway catalogue.
#include "GCEnvelopes.h"

#include <algorithm>

namespace hipx {

// Maps record ids to envelope ids and back, and tests class ids, over constant tables. This
// direction scans linearly, as the table is ordered by envelope; 0 means not found.
long EnvelopeOfRecord(long recordId) {
    for (std::size_t i = 0; i < qvdict_hipx::kNumEnvelopes; i++)
        if (qvdict_hipx::kEnvelopes[i].record == recordId) return qvdict_hipx::kEnvelopes[i].envelope;
    return 0;
}

// The binary search needs kEnvelopes sorted by ascending envelope id.
long RecordOfEnvelope(long envelopeId) {
    const auto* end = qvdict_hipx::kEnvelopes + qvdict_hipx::kNumEnvelopes;
    const auto* it = std::lower_bound(qvdict_hipx::kEnvelopes, end, envelopeId,
                                      [](const qvdict::EnvelopePair& p, long id) { return p.envelope < id; });
    return it != end && it->envelope == envelopeId ? it->record : 0;
}

// Likewise kAccepted must stay in ascending order.
bool IsAcceptedClass(long classId) {
    return std::binary_search(qvdict_hipx::kAccepted, qvdict_hipx::kAccepted + qvdict_hipx::kNumAccepted, classId);
}

}  // namespace hipx
