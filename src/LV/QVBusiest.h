// Which sockets a bound gives up when peers hold more than it allows: the rule the transport's
// bound of sockets still negotiating and the engine's bound of sockets without a login share.
// Each time, the oldest socket among the addresses that hold the most goes: a flood from one
// address gives up its own elder sockets before any of another address, and among addresses that
// hold equally many the socket that has waited longest goes, whatever the address. The address
// that holds the most always holds more than an even share of the bound (the bound divided by
// the addresses), so a socket never goes for a share its address does not exceed.
#pragma once

#include <cstddef>
#include <vector>

namespace qvbound {

// groups[i]: the address of socket i, a small number (-1: a socket not counted), the sockets
// oldest first. The (at most) over sockets to give up, in the order they go.
inline std::vector<size_t> OldestOfTheBusiest(const std::vector<int>& groups, long over) {
    std::vector<std::vector<size_t>> of;  // each address's sockets, oldest first
    for (size_t i = 0; i < groups.size(); i++) {
        if (groups[i] < 0) continue;
        const auto g = static_cast<size_t>(groups[i]);
        if (g >= of.size()) of.resize(g + 1);
        of[g].push_back(i);
    }
    std::vector<size_t> next(of.size(), 0), out;
    for (; over > 0; over--) {
        size_t best = of.size(), bestLeft = 0;
        for (size_t g = 0; g < of.size(); g++) {
            const size_t left = of[g].size() - next[g];
            if (left == 0) continue;
            if (left > bestLeft || (left == bestLeft && of[g][next[g]] < of[best][next[best]])) {
                best = g;
                bestLeft = left;
            }
        }
        if (best == of.size()) break;
        out.push_back(of[best][next[best]++]);
    }
    return out;
}

}  // namespace qvbound
