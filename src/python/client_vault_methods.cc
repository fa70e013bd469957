// load_vault: a Markdown vault loaded as a graph and committed. The walk,
// the parse and the load run under the session lock with the interpreter
// lock released, so other Python threads run meanwhile; only the argument
// conversion and the result dict need the interpreter.
#include "markdown/vault_load.h"
#include "python/arg_convert.h"
#include "python/client_object.h"
#include "python/py_ref.h"

namespace velkor::python {
namespace {

// A name's place in this list is its index in slots, which vault_options and client_load_vault
// read by number, so a reordering has to change them too. Only path, in slot 0, is read without a
// null test.
const ParamSpec kLoadVault{"load_vault", {"path", "label", "edge_type", "commit_every", "prune", "placeholders"}, 1};

// Starts from the defaults of VaultLoadOptions and overwrites a field only when its slot is
// filled, so an omitted argument keeps its default. An empty result means a conversion failed;
// client_load_vault then returns null without raising anything itself, so the converter must have
// set the exception.
std::optional<markdown::VaultLoadOptions> vault_options(const std::vector<PyObject*>& slots) {
  markdown::VaultLoadOptions options;
  if (slots[1] != nullptr) {
    auto label = text_argument(slots[1], "label");
    if (!label) return std::nullopt;
    options.label = std::move(*label);
  }
  if (slots[2] != nullptr) {
    auto edge_type = text_argument(slots[2], "edge_type");
    if (!edge_type) return std::nullopt;
    options.edge_type = std::move(*edge_type);
  }
  if (slots[3] != nullptr) {
    auto commit_every = uint64_argument(slots[3], "commit_every");
    if (!commit_every) return std::nullopt;
    options.commit_every = *commit_every;
  }
  if (slots[4] != nullptr) {
    auto prune = bool_argument(slots[4], "prune");
    if (!prune) return std::nullopt;
    options.prune = *prune;
  }
  if (slots[5] != nullptr) {
    auto placeholders = bool_argument(slots[5], "placeholders");
    if (!placeholders) return std::nullopt;
    options.placeholders = *placeholders;
  }
  return options;
}

// Walk, parse, load and the final commit, all under the session lock.
BodyResult<markdown::VaultLoadStats> run_load(const std::shared_ptr<ClientState>& state, const std::string& path,
                                              const markdown::VaultLoadOptions& options) {
  // The body runs without the interpreter lock and so may not raise: both kinds of failure leave
  // it as PyFailure values, which client_load_vault raises once the session is done.
  return with_session(state, [&](storage::WriterSession& session) -> BodyResult<markdown::VaultLoadStats> {
    // The inner lambda gives the two macros a function of their own to return from, so an error of
    // the parse and one of the load reach the same conversion below.
    auto load = [&]() -> markdown::VaultResult<markdown::VaultLoadStats> {
      VELKOR_ASSIGN_OR_RETURN(auto vault, markdown::read_and_parse_vault(path));
      VELKOR_ASSIGN_OR_RETURN(auto stats, markdown::load_vault_notes(session, state->session_caches(), vault.notes, options));
      // This counter comes from the parse, not from the load, so it has to be copied over to reach
      // the caller.
      stats.outside_links_skipped = vault.outside_links_skipped;
      return stats;
    };
    auto stats = load();
    // Returning here skips the commit below, so a failed load never has its remaining staged work
    // committed by this function.
    if (!stats.ok()) return core::Err{PyFailure{PyExc_RuntimeError, "vault load failed: " + stats.error().chain()}};
    // The counters were filled before this commit and are not touched after it, so commit_batches
    // stays as load_vault_notes reported it.
    auto committed = session.commit_batch();
    if (!committed.ok()) return core::Err{storage_failure(committed.error())};
    return stats.value();
  });
}

PyObject* stats_dict(const markdown::VaultLoadStats& stats) {
  // These strings are the keys the Python caller sees, and the dict keeps them in this order.
  const std::pair<const char*, uint64_t> counters[] = {
      {"notes_loaded", stats.notes_loaded},
      {"links_resolved", stats.links_resolved},
      {"links_dangling", stats.links_dangling},
      {"embeds_resolved", stats.embeds_resolved},
      {"embeds_dangling", stats.embeds_dangling},
      {"name_collisions", stats.name_collisions},
      {"aliases_registered", stats.aliases_registered},
      {"notes_pruned", stats.notes_pruned},
      {"links_pruned", stats.links_pruned},
      {"embeds_pruned", stats.embeds_pruned},
      {"placeholders_created", stats.placeholders_created},
      {"tags_loaded", stats.tags_loaded},
      {"tag_links", stats.tag_links},
      {"tags_pruned", stats.tags_pruned},
      {"tag_links_pruned", stats.tag_links_pruned},
      {"subtag_edges", stats.subtag_edges},
      {"subtag_edges_pruned", stats.subtag_edges_pruned},
      {"commit_batches", stats.commit_batches},
      {"outside_links_skipped", stats.outside_links_skipped},
  };
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : counters) {
    PyRef number(PyLong_FromUnsignedLongLong(value));
    // PyDict_SetItemString takes its own reference, so number drops its one at the end of each
    // round. On failure dict releases the partly filled result.
    if (!number || PyDict_SetItemString(dict.get(), name, number.get()) != 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* client_load_vault(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> slots;
    if (!extract_arguments(kLoadVault, args, kwargs, slots)) return nullptr;
    auto path = text_argument(slots[0], "path");
    if (!path) return nullptr;
    auto options = vault_options(slots);
    if (!options) return nullptr;
    // The result holds plain counters rather than Python objects, so the dict can wait until the
    // interpreter lock is held again.
    auto stats = run_load(client_state(self), *path, *options);
    if (!stats.ok()) return raise(stats.error());
    return stats_dict(stats.value());
  });
}

}  // namespace velkor::python
