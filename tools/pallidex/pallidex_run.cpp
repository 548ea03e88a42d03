// pallidex_run <plug-in library>: loads the plug-in as the node runtime would, starts it,
// prints each registered node type with its node spec and runs a small demo of each node type.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>
#include <string>

#include "platform/runtime/Runtime.hpp"
#include "tools/pallidex/SharedObjectCheck.hpp"

namespace {

// Codes 0 to 7 index the names in order, so code 5 prints "Real32"; any code from 8 up prints
// "unknown".
const char* typeName(uint32_t code) {
    static const char* names[] = {"Byte", "Int32", "UInt32", "Int64", "UInt64", "Real32", "Real64", "choice"};
    return code < 8 ? names[code] : "unknown";
}

// Joins the set flags with '|' in the fixed order get, set, create: get with create gives
// "get|create", and no flag gives "none". Other bits are ignored.
std::string access(uint32_t mode) {
    std::string s;
    if (mode & HZM_ACCESS_GET) s += "get";
    if (mode & HZM_ACCESS_SET) s += s.empty() ? "set" : "|set";
    if (mode & HZM_ACCESS_CREATE) s += s.empty() ? "create" : "|create";
    return s.empty() ? "none" : s;
}

// Keeps null pointers away from printf's %s.
const char* text(const char* s) {
    return s ? s : "(none)";
}

// Lists whatever the spec holds. Each loop also stops when its array pointer is null, so a printed
// count may exceed the lines listed under it.
void printSpec(const std::string& name, const HZM_NodeSpec* spec) {
    std::printf("Node type %s\n", name.c_str());
    if (!spec) {
        std::printf("  (no node spec)\n");
        return;
    }
    std::printf("  description: %s\n", text(spec->description));
    std::printf("  multi-node: %s\n", spec->multiNode ? "yes" : "no");
    std::printf("  inputs (%u):\n", spec->inputCount);
    for (uint32_t i = 0; i < spec->inputCount && spec->inputs; ++i)
        std::printf("    %s [%s]: %s\n", text(spec->inputs[i].name), typeName(spec->inputs[i].dataType),
                    text(spec->inputs[i].description));
    std::printf("  outputs (%u):\n", spec->outputCount);
    for (uint32_t i = 0; i < spec->outputCount && spec->outputs; ++i)
        std::printf("    %s [%s]: %s\n", text(spec->outputs[i].name), typeName(spec->outputs[i].dataType),
                    text(spec->outputs[i].description));
    std::printf("  commands (%u):\n", spec->commandCount);
    for (uint32_t i = 0; i < spec->commandCount && spec->commands; ++i)
        std::printf("    %s: %s\n", text(spec->commands[i].name), text(spec->commands[i].description));
    std::printf("  parameters (%u):\n", spec->parameterCount);
    for (uint32_t i = 0; i < spec->parameterCount && spec->parameters; ++i) {
        const HZM_ParameterSpec& p = spec->parameters[i];
        // A default is printed in quotes when present and as an unquoted "(none)" otherwise; a
        // null constraint prints as empty quotes.
        std::printf("    %s [%s, count %u, %s] constraint \"%s\" default %s%s%s: %s\n", text(p.name),
                    typeName(p.dataType), p.elementCount, access(p.accessMode).c_str(),
                    p.constraints ? p.constraints : "", p.defaultValue ? "\"" : "",
                    p.defaultValue ? p.defaultValue : "(none)", p.defaultValue ? "\"" : "", text(p.description));
    }
}

// Lyra1SpatialPoolerNode demo: trains one node on a small generated input and prints what it
// learned. Returns false when the node could not be driven.
bool demoLyra1SpatialPoolerNode(hvxrt::Runtime& rt) {
    // A type the plug-in does not register is skipped and counts as success, so the exit status
    // depends only on types that exist.
    if (!rt.findType("Lyra1SpatialPoolerNode")) return true;
    std::printf("\nLyra1SpatialPoolerNode demo: two children of 4 outputs, dot mode, 24 training steps\n");
    hvxrt::NodeConfig cfg;
    // bottomUpIn is two children of 4 values laid end to end, so child 1's element j sits at index
    // 4 + j.
    cfg.input("bottomUpIn", {4, 4})
        .output("bottomUpOut", 6)
        .param("spatialPoolerAlgorithm", "dot")
        .param("sigma", "0.40824829047")
        .param("maxDistance", "0")
        .param("detectBlanks", "1");
    try {
        std::unique_ptr<hvxrt::Node> node = rt.makeNode("Lyra1SpatialPoolerNode", cfg);
        // Three recurring patterns (winner 1 of child 0 with winner 2 of child 1, and so on) with a
        // little noise, and a blank step every sixth step.
        const int winners[3][2] = {{1, 2}, {3, 1}, {2, 3}};
        uint32_t seed = 12345;
        std::vector<float>& in = node->input("bottomUpIn");
        for (int step = 0; step < 24; ++step) {
            for (size_t i = 0; i < in.size(); ++i) {
                // A linear congruential step that wraps modulo 2^32 from a fixed seed, so every
                // run sees the same noise; bits 16 and up, modulo 100, give noise from 0 to 0.099.
                // The first element of each child (i % 4 == 0) is held at 0.
                seed = seed * 1103515245u + 12345u;
                in[i] = (i % 4 == 0) ? 0.0f : float((seed >> 16) % 100) / 1000.0f;
            }
            // Steps 5, 11, 17 and 23 are blank; the others cycle through the three patterns by
            // step % 3, so step 7 uses {3, 1} and sets in[3] to 0.9 and in[5] to 0.8.
            if (step % 6 == 5) {
                for (float& v : in)
                    v = 0.0f;
            } else {
                const int* w = winners[step % 3];
                in[size_t(w[0])] = 0.9f;
                in[size_t(4 + w[1])] = 0.8f;
            }
            node->compute();
        }
        std::printf("  coincidences learned: %s\n", node->getParameter("coincidenceCount").c_str());
        std::printf("  vector counts (count, then index and count of each): %s\n",
                    node->getParameter("coincidenceVectorCounts").c_str());
        std::printf("  coincidence matrix: %s\n", node->getParameter("coincidenceMatrix").c_str());
        // Inference starts after the 24 training steps; each pattern is then shown without noise,
        // at full strength.
        node->setParameter("inferenceMode", "1");
        for (int k = 0; k < 3; ++k) {
            for (float& v : in)
                v = 0.0f;
            in[size_t(winners[k][0])] = 1.0f;
            in[size_t(4 + winners[k][1])] = 1.0f;
            node->compute();
            std::printf("  pattern %d -> output %s\n", k, node->getParameter("spatialPoolerOutput").c_str());
        }
        const std::string state = node->saveState();
        std::printf("  saved state (%zu bytes): %s\n", state.size(), state.c_str());
        // Any report the runtime holds fails the demo; because && stops early, destroy is then not
        // called.
        for (const auto& r : rt.reports())
            std::fprintf(stderr, "report: %s:%d %s\n", r.file.c_str(), static_cast<int>(r.line), r.message.c_str());
        return rt.reports().empty() && node->destroy() == 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Lyra1SpatialPoolerNode demo failed: %s\n", e.what());
        return false;
    }
}

// The creation parameters of the Lyra1Node demos: dot pooler, maxProp grouper, blank detection.
void lyra1NodeParams(hvxrt::NodeConfig& cfg, const char* maxGroupSize) {
    // Shared by Lyra1Node (maxGroupSize "4") and Lyra1MultiNode ("2"); every value goes in as a
    // string.
    cfg.param("spatialPoolerAlgorithm", "dot")
        .param("sigma", "0.40824829047")
        .param("maxDistance", "0")
        .param("detectBlanks", "1")
        .param("prodModeScaling", "1")
        .param("transitionMemory", "1")
        .param("topNeighbors", "2")
        .param("maxGroupSize", maxGroupSize)
        .param("overlappingGroups", "0")
        .param("symmetricTime", "0")
        .param("temporalPoolerAlgorithm", "maxProp");
}

// Lyra1Node demo: learns two recurring sequences of patterns, separated by blank inputs,
// switches to inference and prints the temporal groups and the outputs for a few inputs.
bool demoLyra1Node(hvxrt::Runtime& rt) {
    if (!rt.findType("Lyra1Node")) return true;
    std::printf("\nLyra1Node demo: two children of 4 outputs, dot pooler, maxProp grouper\n");
    hvxrt::NodeConfig cfg;
    cfg.input("bottomUpIn", {4, 4}).output("bottomUpOut", 5);
    lyra1NodeParams(cfg, "4");
    try {
        std::unique_ptr<hvxrt::Node> node = rt.makeNode("Lyra1Node", cfg);
        // Patterns a to e: the winning element of each child (element 0 is the child's blank score).
        const int patterns[5][2] = {{1, 2}, {2, 3}, {3, 1}, {1, 1}, {3, 3}};
        const char* names = "abcde";
        std::vector<float>& in = node->input("bottomUpIn");
        // p of -1 gives an all-zero input, the blank step; otherwise one element per child is set
        // to 1. Each call runs one compute, which learns until inferenceMode changes.
        auto show = [&](int p) {
            for (float& v : in)
                v = 0.0f;
            if (p >= 0) {
                in[size_t(patterns[p][0])] = 1.0f;
                in[size_t(4 + patterns[p][1])] = 1.0f;
            }
            node->compute();
        };
        // "abc" three times, a blank, "de" three times, a blank; all of it four times.
        std::string sequence;
        // 17 steps a round, 68 in all; the blanks separate the two sequences.
        for (int round = 0; round < 4; ++round)
            sequence += "abcabcabc.dedede.";
        for (char c : sequence)
            show(c == '.' ? -1 : int(c - 'a'));
        std::printf("  training sequence: %s\n", sequence.c_str());
        std::printf("  coincidences learned: %s\n", node->getParameter("coincidenceCount").c_str());
        // Switched before the groups are read and printed.
        node->setParameter("inferenceMode", "1");
        std::printf("  groups (count, then size and members of each):\n%s", node->getParameter("groups").c_str());
        // Asks with patterns a, c, d and e and a blank; b is not asked.
        for (int p : {0, 2, 3, 4, -1}) {
            show(p);
            std::printf("  input %c -> output", p < 0 ? '.' : names[p]);
            for (float v : node->output("bottomUpOut"))
                std::printf(" %g", v);
            std::printf("\n");
        }
        for (const auto& r : rt.reports())
            std::fprintf(stderr, "report: %s:%d %s\n", r.file.c_str(), static_cast<int>(r.line), r.message.c_str());
        return rt.reports().empty() && node->destroy() == 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Lyra1Node demo failed: %s\n", e.what());
        return false;
    }
}

// Lyra1MultiNode demo: one node object for a 2x2 grid of regions of a generated scene, one
// runtime node per region. Motion A, a bar stepping between two rows, crosses every region;
// motion B, between two other rows, only the regions on the right. The node learns, switches
// every region to inference, is saved and restored, and the restored node is asked again.
bool demoLyra1MultiNode(hvxrt::Runtime& rt) {
    if (!rt.findType("Lyra1MultiNode")) return true;
    // Each child holds kRows + 1 = 5 values, element 0 the blank score and elements 1 to 4 the
    // rows; a region's input is 10 values, with region r starting at r * 10.
    const uint32_t kRegions = 4, kRows = 4;
    std::printf("\nLyra1MultiNode demo: a 2x2 grid of regions, each two children of %u (rows of the region)\n",
                kRows + 1);
    hvxrt::NodeConfig cfg;
    cfg.inputPerNode("bottomUpIn", std::vector<std::vector<uint32_t>>(kRegions, {kRows + 1, kRows + 1}))
        .outputPerNode("bottomUpOut", std::vector<uint32_t>(kRegions, 4));
    lyra1NodeParams(cfg, "2");
    try {
        std::unique_ptr<hvxrt::Node> node = rt.makeNode("Lyra1MultiNode", cfg);
        // Step k of a motion: the bar at one of its two rows in both children (element 0 of a child
        // is its blank score); a region the motion does not cross, and the '.' frames, are blank.
        auto frame = [&](hvxrt::Node& n, char motion, int step) {
            std::vector<float>& in = n.input("bottomUpIn");
            std::fill(in.begin(), in.end(), 0.0f);
            for (uint32_t r = 0; r < kRegions && motion != '.'; ++r) {
                if (motion == 'B' && r % 2 == 0) continue;
                const int row = (motion == 'A' ? 0 : 2) + step % 2;
                float* region = in.data() + r * 2 * (kRows + 1);
                region[1 + row] = 1.0f;
                region[kRows + 1 + 1 + (3 - row)] = 1.0f;
            }
        };
        const std::string sequence = "AAAAAA.BBBBBB.";
        // step is the position t in the 14-frame sequence, so row parity follows t: the A frames
        // at t 0 to 5 alternate rows 0 and 1, and the B frames begin at t 7 with row 3.
        for (int round = 0; round < 4; ++round)
            for (size_t t = 0; t < sequence.size(); ++t) {
                frame(*node, sequence[t], int(t));
                node->compute();
            }
        std::printf("  training: %s four times\n", sequence.c_str());
        std::printf("  coincidences per region: %s\n", node->getParameter("coincidenceCount").c_str());
        node->setParameter("learningMode", "0");
        std::printf("  groups per region: %s\n", node->getParameter("groupCount").c_str());
        const std::string groups = node->getParameter("groups");
        std::printf("  group members per region (<multiple>:region:bytes:text):\n%s\n", groups.c_str());
        const std::string saved = node->saveState();
        std::printf("  saved state: %zu bytes for %u regions\n", saved.size(), kRegions);
        // Rebuilt from the same configuration and the saved text; same requires identical group
        // text and a state that saves back byte for byte.
        std::unique_ptr<hvxrt::Node> restored = rt.makeNodeFromState("Lyra1MultiNode", cfg, saved);
        const bool same = restored->getParameter("groups") == groups && restored->saveState() == saved;
        std::printf("  restored node: %s\n", same ? "same groups and state" : "DIFFERS");
        // The restored node is asked with step 0 of each motion and a blank frame, and each
        // region's outputs are printed.
        for (char motion : {'A', 'B', '.'}) {
            frame(*restored, motion, 0);
            restored->compute();
            std::printf("  frame %c:", motion);
            for (uint32_t r = 0; r < kRegions; ++r) {
                std::printf(" region %u [", r);
                for (float v : restored->outputOf("bottomUpOut", r))
                    std::printf(" %g", v);
                std::printf(" ]");
            }
            std::printf("\n");
        }
        for (const auto& r : rt.reports())
            std::fprintf(stderr, "report: %s:%d %s\n", r.file.c_str(), static_cast<int>(r.line), r.message.c_str());
        // Fails when the restored node differs, when any report exists, or when either destroy
        // fails.
        return same && rt.reports().empty() && node->destroy() == 0 && restored->destroy() == 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Lyra1MultiNode demo failed: %s\n", e.what());
        return false;
    }
}

// Lyra1TopNode demo: learns four labelled patterns from noisy generated inputs, then names the
// categories of new noisy inputs and counts how many it got right.
bool demoLyra1TopNode(hvxrt::Runtime& rt) {
    if (!rt.findType("Lyra1TopNode")) return true;
    std::printf("\nLyra1TopNode demo: two children of 5 outputs, dot pooler, maxProp mapper, 4 categories\n");
    hvxrt::NodeConfig cfg;
    // categoryIn carries the category number as one float during training.
    cfg.input("bottomUpIn", {5, 5})
        .input("categoryIn", {1})
        .output("categoriesOut", 4)
        .param("spatialPoolerAlgorithm", "dot")
        .param("mapperAlgorithm", "maxProp");
    try {
        std::unique_ptr<hvxrt::Node> node = rt.makeNode("Lyra1TopNode", cfg);
        // Category c: child 0 peaks at winners[c][0], child 1 at winners[c][1]; now and then one
        // child's peak lands elsewhere, and every element carries a little noise.
        const int winners[4][2] = {{1, 2}, {3, 1}, {2, 4}, {4, 3}};
        uint32_t seed = 2024;
        // One generator feeds the category choice, the noise and the peak moves, so any change in
        // how often it is called shifts every later value.
        auto next = [&seed](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) % n;
        };
        std::vector<float>& in = node->input("bottomUpIn");
        auto generate = [&](int c) {
            for (float& v : in)
                v = float(next(100)) / 1000.0f;
            int w0 = winners[c][0], w1 = winners[c][1];
            // One time in ten per child, the peak moves to a random element from 0 to 4, which can
            // be element 0 or the same winner.
            if (next(10) == 0) w0 = int(next(5));
            if (next(10) == 0) w1 = int(next(5));
            in[size_t(w0)] = 0.9f;
            in[size_t(5 + w1)] = 0.8f;
        };
        const int trainingSteps = 80;
        for (int step = 0; step < trainingSteps; ++step) {
            // The category is drawn before generate and written as the label for this step's
            // compute.
            const int c = int(next(4));
            generate(c);
            node->input("categoryIn")[0] = float(c);
            node->compute();
        }
        std::printf("  trained on %d labelled inputs: %s coincidences, %s categories\n", trainingSteps,
                    node->getParameter("coincidenceCount").c_str(), node->getParameter("categoryCount").c_str());
        std::printf("  mapper matrix:\n%s\n", node->getParameter("denseMapperMatrix").c_str());
        // categoryIn is not written after training, so it keeps the last training label.
        node->setParameter("learningMode", "0");
        node->setParameter("inferenceMode", "1");
        const int questions = 40;
        int right = 0;
        for (int q = 0; q < questions; ++q) {
            const int c = int(next(4));
            generate(c);
            node->compute();
            const std::vector<float>& out = node->output("categoriesOut");
            // Picks the highest of the four scores; with strict >, a tie keeps the lower category.
            int best = 0;
            for (int k = 1; k < 4; ++k)
                if (out[size_t(k)] > out[size_t(best)]) best = k;
            if (best == c) ++right;
            // Only the first four answers are printed; all 40 count toward right.
            if (q < 4)
                std::printf("  category %d -> scores %g %g %g %g -> answer %d\n", c, out[0], out[1], out[2], out[3],
                            best);
        }
        std::printf("  categories named right: %d of %d\n", right, questions);
        for (const auto& r : rt.reports())
            std::fprintf(stderr, "report: %s:%d %s\n", r.file.c_str(), static_cast<int>(r.line), r.message.c_str());
        return rt.reports().empty() && node->destroy() == 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Lyra1TopNode demo failed: %s\n", e.what());
        return false;
    }
}

// TemporalPoolerNode demo: one node object for three runtime nodes, each fed its own generated
// sequence of winning coincidences (two cycles, with split rounds at window ends); after the
// switch to inference it prints each node's groups and a prediction.
bool demoTemporalPoolerNode(hvxrt::Runtime& rt) {
    if (!rt.findType("TemporalPoolerNode")) return true;
    // Six coincidences per node; the cycles use 0 to 4.
    const uint32_t nodes = 3, width = 6;
    std::printf("\nTemporalPoolerNode demo: %u runtime nodes of %u coincidences, tbi grouper, split rounds after "
                "10 and 20 steps\n",
                nodes, width);
    hvxrt::NodeConfig cfg;
    // Each runtime node has its own 6-wide input, laid end to end; resetIn is declared but never
    // written here.
    cfg.inputPerNode("bottomUpIn", std::vector<std::vector<uint32_t>>(nodes, std::vector<uint32_t>{width}))
        .outputPerNode("bottomUpOut", std::vector<uint32_t>(nodes, 3))
        .input("resetIn", {1});
    const char* params[][2] = {
        {"clonedNodes", "0"},
        {"temporalPoolerAlgorithm", "tbi"},
        {"transitionMemory", "1"},
        {"equalizeGroupSize", "0"},
        {"requestedGroupCount", "2"},
        {"sequencerWindowCount", "2"},
        {"sequencerWindowLength", "10"},
        {"sequencerModelComplexity", "0.5"},
        {"hzm_segmentSize", "0"},
        {"hzm_rescaleTBI", "1"},
        {"hzm_sequencer_maxPerStage", "100"},
        {"hzm_sequencer_maxCoincidenceSplitsPerRound", "0"},
        {"hzm_sequencer_handleSelfTransitions", "0"},
        {"hzm_largeGroupPenalty", "-1"}};
    for (const auto& p : params)
        cfg.param(p[0], p[1]);
    try {
        std::unique_ptr<hvxrt::Node> node = rt.makeNode("TemporalPoolerNode", cfg);
        // Node k runs the cycle 0 1 2 and the cycle 3 1 4 in turns of ten steps (starting k steps
        // in): coincidence 1 has two contexts, which the split rounds tell apart.
        std::vector<float>& in = node->input("bottomUpIn");
        const uint32_t cycles[2][3] = {{0, 1, 2}, {3, 1, 4}};
        for (int step = 0; step < 80; ++step) {
            std::fill(in.begin(), in.end(), 0.0f);
            // t shifts node k by k steps; (t / 10) % 2 picks the cycle and t % 3 the place in it.
            // Node 2 at step 9 has t 11, cycle {3, 1, 4} and place 2, so in[16] is set. t % 3 is
            // not reset at a switch, so the cycle starting at t 10 begins with coincidence 1.
            for (uint32_t k = 0; k < nodes; ++k) {
                const uint32_t t = uint32_t(step) + k;
                in[k * width + cycles[(t / 10) % 2][t % 3]] = 1.0f;
            }
            node->compute();
        }
        std::printf("  split states per node: %s\n", node->getParameter("hzm_sequencer_nStates").c_str());
        node->setParameter("inferenceMode", "1");
        std::printf("  groups per node (count, then size and coincidences of each): %s\n",
                    node->getParameter("groups").c_str());
        // Coincidence 1, the one with two contexts, is shown on every node.
        std::fill(in.begin(), in.end(), 0.0f);
        for (uint32_t k = 0; k < nodes; ++k)
            in[k * width + 1] = 1.0f;
        node->compute();
        std::printf("  input: coincidence 1 on every node -> output");
        for (float v : node->output("bottomUpOut"))
            std::printf(" %g", v);
        std::printf("\n  prediction, 2 steps of group likelihoods: %s\n",
                    node->execute({"predict", "2", "groups"}).c_str());
        for (const auto& r : rt.reports())
            std::fprintf(stderr, "report: %s:%d %s\n", r.file.c_str(), static_cast<int>(r.line), r.message.c_str());
        return rt.reports().empty() && node->destroy() == 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "TemporalPoolerNode demo failed: %s\n", e.what());
        return false;
    }
}

bool demoSpatialPoolerNode(hvxrt::Runtime& rt) {
    if (!rt.findType("SpatialPoolerNode")) return true;
    // Each node's input is 2 children x 4 = 8 values, and its output is 6.
    const uint32_t nodes = 4, children = 2, childWidth = 4, width = children * childWidth, outputs = 6;
    std::printf("\nSpatialPoolerNode demo: %u runtime nodes of %u children x %u inputs, gaussian, k-winners (1 per "
                "child), up to %u prototypes per node\n",
                nodes, children, childWidth, outputs);
    hvxrt::NodeConfig cfg;
    cfg.inputPerNode("bottomUpIn",
                     std::vector<std::vector<uint32_t>>(nodes, std::vector<uint32_t>(children, childWidth)))
        .outputPerNode("bottomUpOut", std::vector<uint32_t>(nodes, outputs));
    cfg.nodes(nodes);
    const char* params[][2] = {
        {"clonedNodes", "0"},      {"sparsify", "kWinners"},   {"spatialPoolerAlgorithm", "gaussian"},
        {"maxDistance", "0.1"},    {"sigma", "0.5"},           {"hzm_patchMasks", ""},
        {"hzm_segmentSize", "0"},  {"hzm_normalize", "0"},     {"hzm_norm", "2"},
        {"hzm_kWinners", "1"},     {"hzm_minAcceptNorm", "0"}, {"hzm_minProtoSum", "1"},
        {"hzm_maxNAttempts", "0"}, {"hzm_seed", "7"}};
    for (const auto& p : params)
        cfg.param(p[0], p[1]);
    try {
        std::unique_ptr<hvxrt::Node> node = rt.makeNode("SpatialPoolerNode", cfg);
        // Node k's children peak at positions that follow a pattern of its own.
        std::vector<float>& in = node->input("bottomUpIn");
        for (uint32_t step = 0; step < 40; ++step) {
            for (uint32_t k = 0; k < nodes; ++k)
                for (uint32_t c = 0; c < children; ++c)
                    for (uint32_t j = 0; j < childWidth; ++j)
                        in[k * width + c * childWidth + j] =
                            j == (step * (k + 1) + c) % (k + 2) % childWidth ? 0.9f : 0.05f;
            node->compute();
        }
        std::printf("  prototypes per node: %s\n",
                    node->getParameter("coincidenceCount", hvxrt::NodeSet({{0, nodes}})).c_str());
        node->setParameter("inferenceMode", "1");
        // Runs on the input left from step 39.
        node->compute();
        std::printf("  inference on the last input, node 0 ->");
        // The first six output values, printed as node 0.
        for (uint32_t i = 0; i < outputs; ++i)
            std::printf(" %g", node->output("bottomUpOut")[i]);
        std::printf("\n  node 1 prototypes: %s\n",
                    node->getParameter("coincidenceMatrix", hvxrt::NodeSet({{1, 1}})).c_str());
        for (const auto& r : rt.reports())
            std::fprintf(stderr, "report: %s:%d %s\n", r.file.c_str(), static_cast<int>(r.line), r.message.c_str());
        return rt.reports().empty() && node->destroy() == 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "SpatialPoolerNode demo failed: %s\n", e.what());
        return false;
    }
}

void usage(std::FILE* to) {
    std::fprintf(to, "usage: pallidex_run PLUGIN\n"
                     "  Loads the plug-in file PLUGIN (a path; a name without \"/\" is a file in the current\n"
                     "  folder) as the node runtime would, prints every registered node type's node spec and\n"
                     "  runs a small demo of each node type.\n"
                     "  pallidex_run --help | -h\n"
                     "Exit status: 0 done, 1 the plug-in failed to load, start or run, 64 a bad argument.\n");
}

} // namespace

int main(int argc, char** argv) {
    // --help or -h anywhere, even in place of the plug-in, prints the usage and exits 0.
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        }
    // Exactly one non-empty argument is accepted.
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "pallidex_run: %s\n", argc < 2 ? "no plug-in given" : "one plug-in at a time");
        usage(stderr);
        return 64;
    }
    // Only --help and -h are options, and they were handled above.
    if (argv[1][0] == '-') {
        std::fprintf(stderr, "pallidex_run: unknown option \"%s\" (pallidex_run --help shows the usage)\n", argv[1]);
        return 64;
    }
    // The file named is the file loaded: dlopen would search the library path for a bare name.
    std::string path = argv[1];
    // "libx.so" becomes "./libx.so", while "lib/x.so" is kept as it is.
    if (path.find('/') == std::string::npos) path = "./" + path;
    // The path checked is the one load gets; messages show the argument as typed.
    const std::string wrong = pallidex_run::checkSharedObjectFile(path);
    if (!wrong.empty()) {
        std::fprintf(stderr, "pallidex_run: cannot load %s: %s\n", argv[1], wrong.c_str());
        return 1;
    }
    hvxrt::Runtime rt;
    try {
        rt.load(path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pallidex_run: %s\n", e.what());
        return 1;
    }
    // initPlugin hands back the deinit function, or null on failure. The error logs are printed
    // before the null test so that a failed start shows why.
    HZM_DeinitFunction deinit = rt.initPlugin();
    for (const auto& l : rt.logs(hvxrt::Level::error))
        std::fprintf(stderr, "error: %s:%d %s\n", l.file.c_str(), static_cast<int>(l.line), l.message.c_str());
    if (!deinit) {
        std::fprintf(stderr, "HZM_initPlugin failed\n");
        return 1;
    }
    std::printf("%zu node types registered\n", rt.types().size());
    for (const auto& t : rt.types())
        printSpec(t.name, t.record.getNodeSpec ? t.record.getNodeSpec() : nullptr);
    // Each result is stored before they are combined, so every demo runs even after one fails;
    // Lyra1TopNode runs before Lyra1MultiNode.
    const bool demoOk = demoLyra1SpatialPoolerNode(rt);
    const bool lyra1NodeOk = demoLyra1Node(rt);
    const bool topNodeOk = demoLyra1TopNode(rt);
    const bool multiNodeOk = demoLyra1MultiNode(rt);
    const bool temporalPoolerOk = demoTemporalPoolerNode(rt);
    const bool spatialPoolerOk = demoSpatialPoolerNode(rt);
    // deinit runs after every demo has returned and its unique_ptr has released its nodes, and its
    // result joins the exit status.
    int rc = deinit();
    return rc == 0 && demoOk && lyra1NodeOk && topNodeOk && multiNodeOk && temporalPoolerOk && spatialPoolerOk ? 0 : 1;
}
