// pallidex_run <plug-in library>: loads the plug-in as the node runtime would, starts it and
// prints each registered node type with its node spec.
#include <cstdio>
#include <string>

#include "platform/runtime/Runtime.hpp"

namespace {

const char* typeName(uint32_t code) {
  static const char* names[] = {"Byte", "Int32", "UInt32", "Int64", "UInt64", "Real32", "Real64", "choice"};
  return code < 8 ? names[code] : "unknown";
}

std::string access(uint32_t mode) {
  std::string s;
  if (mode & HZM_ACCESS_GET)
    s += "get";
  if (mode & HZM_ACCESS_SET)
    s += s.empty() ? "set" : "|set";
  if (mode & HZM_ACCESS_CREATE)
    s += s.empty() ? "create" : "|create";
  return s.empty() ? "none" : s;
}

const char* text(const char* s) { return s ? s : "(none)"; }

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
    std::printf("    %s [%s, count %u, %s] constraint \"%s\" default %s%s%s: %s\n", text(p.name), typeName(p.dataType),
                p.elementCount, access(p.accessMode).c_str(), p.constraints ? p.constraints : "",
                p.defaultValue ? "\"" : "", p.defaultValue ? p.defaultValue : "(none)", p.defaultValue ? "\"" : "",
                text(p.description));
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <plug-in library>\n", argv[0]);
    return 2;
  }
  hvxrt::Runtime rt;
  try {
    rt.load(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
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
  int rc = deinit();
  return rc == 0 ? 0 : 1;
}
