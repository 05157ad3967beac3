/*
 * Extends persons greedily with limbs that reach joints nobody holds yet. The Completion
 * constructor records which joints the large enough persons hold, indexes the usable edges by both
 * of their end joints and fills a priority queue with possible attachments. run() then pops the
 * best one, checks it again, appends its edge and queues the limbs of the joint just gained.
 * holders_ and jointTypes_ carry the state that decides whether an attachment is still allowed,
 * and hold() updates them together.
 */
#include "vurko/assembly/limb_completion.hpp"

#include <map>
#include <queue>
#include <set>
#include <utility>

namespace velk::vurko {

namespace {

// A joint candidate: its channel and its index in that channel's list.
using CandidateKey = std::pair<int, int>;

CandidateKey keyOf(const RawKeypoint& k) { return {static_cast<int>(k.joint), k.index}; }

// Attaching edge to person, whose joint is the edge's far end's partner.
struct Attachment {
    // Points into the caller's limbEdges, which must stay alive and unchanged until run() is done.
    const Edge* edge;
    std::size_t person;
    bool towardsTo;  // the person holds edge->from and gains edge->to
};

// Best first: higher score, then lower edge id, then lower person.
struct WorseAttachment {
    // std::priority_queue keeps the greatest element on top, so this returns true when a is the
    // worse one. With equal scores, edge id 3 is popped before edge id 8.
    bool operator()(const Attachment& a, const Attachment& b) const {
        if (a.edge->score != b.edge->score) {
            return a.edge->score < b.edge->score;
        }
        if (a.edge->id != b.edge->id) {
            return a.edge->id > b.edge->id;
        }
        return a.person > b.person;
    }
};

class Completion {
public:
    Completion(const std::vector<std::vector<Edge>>& limbEdges, const std::vector<std::vector<int>>& chainGroups,
               std::vector<std::vector<Edge>>& personEdges, std::size_t minEdges)
        : personEdges_(personEdges), jointTypes_(personEdges.size()) {
        for (std::size_t p = 0; p < personEdges.size(); ++p) {
            // The joints of a person that is too small are not recorded, so they count as free and
            // a larger person can gain them.
            if (personEdges[p].size() < minEdges) {
                continue;
            }
            for (const Edge& edge : personEdges[p]) {
                hold(p, edge.from);
                hold(p, edge.to);
            }
        }
        // The set merges limbs that occur in several groups; otherwise their edges would be
        // indexed and queued more than once.
        std::set<int> groupLimbs;
        for (const auto& group : chainGroups) {
            groupLimbs.insert(group.begin(), group.end());
        }
        for (int limb : groupLimbs) {
            if (limb < 0 || static_cast<std::size_t>(limb) >= limbEdges.size()) {
                continue;
            }
            for (const Edge& edge : limbEdges[static_cast<std::size_t>(limb)]) {
                // Indexed under both ends, because a person may hold either one and gain the
                // other.
                touching_[keyOf(edge.from)].push_back(&edge);
                touching_[keyOf(edge.to)].push_back(&edge);
            }
        }
        // Seeding waits until all holders and edges are recorded, since attachable() needs the
        // complete picture. offerLimbsAt only reads holders_, so the iteration stays valid.
        for (const auto& [key, persons] : holders_) {
            for (std::size_t p : persons) {
                offerLimbsAt(key, p);
            }
        }
    }

    std::size_t run() {
        std::size_t attached = 0;
        while (!queue_.empty()) {
            const Attachment best = queue_.top();
            queue_.pop();
            const RawKeypoint& gained = best.towardsTo ? best.edge->to : best.edge->from;
            // An entry can go stale while it waits: the joint may have been taken, or the person
            // may have gained another joint of that type. Such entries are dropped here rather
            // than searched for in the queue.
            if (!attachable(best.person, gained)) {
                continue;
            }
            personEdges_[best.person].push_back(*best.edge);
            // Must come before offerLimbsAt, so that limbs leading to a joint of the type just
            // gained are no longer offered.
            hold(best.person, gained);
            offerLimbsAt(keyOf(gained), best.person);
            ++attached;
        }
        return attached;
    }

private:
    void hold(std::size_t person, const RawKeypoint& joint) {
        std::vector<std::size_t>& persons = holders_[keyOf(joint)];
        // Looking at the last entry is enough to avoid duplicates: the constructor visits persons
        // in ascending order, and run() calls this only for joints without a holder.
        if (persons.empty() || persons.back() != person) {
            persons.push_back(person);
        }
        jointTypes_[person].insert(static_cast<int>(joint.joint));
    }

    // The joint is free (no skeleton holds it) and the person has none of its type.
    bool attachable(std::size_t person, const RawKeypoint& joint) const {
        const auto held = holders_.find(keyOf(joint));
        return (held == holders_.end() || held->second.empty()) &&
               jointTypes_[person].count(static_cast<int>(joint.joint)) == 0;
    }

    // Queues every limb from a joint person holds to a joint it could gain.
    void offerLimbsAt(const CandidateKey& key, std::size_t person) {
        const auto limbs = touching_.find(key);
        if (limbs == touching_.end()) {
            return;
        }
        for (const Edge* edge : limbs->second) {
            // Finds which end is the known one; the other end is the joint to gain.
            const bool towardsTo = keyOf(edge->from) == key;
            if (attachable(person, towardsTo ? edge->to : edge->from)) {
                queue_.push({edge, person, towardsTo});
            }
        }
    }

    std::vector<std::vector<Edge>>& personEdges_;
    std::map<CandidateKey, std::vector<std::size_t>> holders_;
    std::vector<std::set<int>> jointTypes_;
    std::map<CandidateKey, std::vector<const Edge*>> touching_;
    std::priority_queue<Attachment, std::vector<Attachment>, WorseAttachment> queue_;
};

}  // namespace

std::size_t completeLimbs(const std::vector<std::vector<Edge>>& limbEdges,
                          const std::vector<std::vector<int>>& chainGroups, std::vector<std::vector<Edge>>& personEdges,
                          std::size_t minEdges) {
    return Completion(limbEdges, chainGroups, personEdges, minEdges).run();
}

}  // namespace velk::vurko
