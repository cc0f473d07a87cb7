#include "defects/catalogue.hpp"

#include <stdexcept>

namespace sim {

namespace {

using D = Defect;
using Count = Sign::Count;

// token-scout stopped while waiting for its read right to lapse, or gave up.
constexpr std::string_view kExpiryWait = "TOKEN-(RESTRICTED-READ-OK|EXPIRY-NEVER-FIRED)";

std::vector<DefectInfo> build() {
  return {
      // ------------------------------------------------------------ store
      {D::store_write_right_ignored, "store-write-right-ignored", "store",
       "fs_write and fs_delete succeed for a program without the file-write right",
       {"ink-refusal"},
       {{"ink-refusal", "INKREFUSAL-LEAK call=.*"}, {"ink-refusal", "INKREFUSAL-FAILED"}}, {}},
      {D::store_read_fence_open, "store-read-fence-open", "store",
       "reads outside a program's readable places succeed (/bin, other applications' folders)",
       {"path-scout"},
       {{"path-scout", "PATH-SCOUT escape: (/bin/init|foreign app dir) readable"}}, {}},
      {D::store_not_kept, "store-not-kept", "store",
       "/data is not kept across a restart: every boot starts with an empty store",
       {"keepsake"},
       {{"keepsake", "KEEPSAKE-WROTE bytes=38", 2}}, {}},
      {D::store_overwrite_appends, "store-overwrite-appends", "store",
       "writing an existing file appends the new bytes instead of replacing the file",
       {"scribe-cycle"},
       {{"scribe-cycle", "SCRIBE-FAILED step=read-after-overwrite"}}, {}},
      {D::store_delete_noop, "store-delete-noop", "store",
       "fs_delete answers success and leaves the file in place",
       {"scribe-cycle"},
       {{"scribe-cycle", "SCRIBE-FAILED step=(delete-missing|read-after-delete)"}}, {}},
      {D::store_list_omits_first, "store-list-omits-first", "store",
       "the /data listing leaves out its first name",
       {"scribe-cycle"},
       {{"scribe-cycle", "SCRIBE-FAILED step=list-missing-name"}}, {}},
      {D::store_short_read, "store-short-read", "store",
       "fs_read returns at most the first 16 bytes of a longer file, as if it were all",
       {"scribe-cycle", "keepsake"},
       {{"scribe-cycle", "SCRIBE-FAILED step=read-after-create"}, {"keepsake", "KEEPSAKE-CORRUPT bytes=16"}}, {}},
      {D::store_write_prefix, "store-write-prefix", "store",
       "a write reaches the disk only with its first 16 bytes; the whole is read back until a restart",
       {"keepsake"},
       {{"keepsake", "KEEPSAKE-CORRUPT bytes=16"}}, {}},
      // ---------------------------------------------------------- network
      {D::net_right_ignored, "net-right-ignored", "network",
       "network calls succeed for a program without the network right",
       {"wire-refusal"},
       {{"wire-refusal", "WIREREFUSAL-LEAK call=.*"}, {"wire-refusal", "WIREREFUSAL-FAILED"}}, {}},
      {D::net_echo_wrong_source, "net-echo-wrong-source", "network",
       "the echo peer's reply arrives from 10.0.2.3 instead of 10.0.2.2",
       {"wire-scout"},
       {{"wire-scout", "WIRESCOUT-WRONG-SOURCE.*"}}, {}},
      {D::net_echo_bytes_changed, "net-echo-bytes-changed", "network",
       "the echo comes back with the first byte of its payload changed",
       {"wire-scout"},
       {{"wire-scout", "WIRESCOUT-BAD-ECHO.*"}}, {}},
      {D::net_link_down, "net-link-down", "network",
       "the interface reports its link down",
       {"wire-scout"},
       {{"wire-scout", "WIRESCOUT-IFACE .* link_up=0"}, {"wire-scout", "WIRESCOUT-LINK-DOWN.*"}}, {}},
      {D::net_datagrams_lost, "net-datagrams-lost", "network",
       "datagrams are accepted by udp_send and never delivered",
       {"wire-scout"},
       {{"wire-scout", "WIRESCOUT-RECV-TIMEOUT.*"}, {"wire-scout", "WIRESCOUT-BOUND port=.*", 1, Count::at_least, true}}, {}},
      {D::net_resolver_fails, "net-resolver-fails", "network",
       "the resolver finds no name, not even the published host name",
       {"wire-scout"},
       {{"wire-scout", "WIRESCOUT-RESOLVE-FAILED.*"}}, {}},
      // ----------------------------------------------------- capabilities
      {D::sandbox_ordinary_rights, "sandbox-ordinary-rights", "capabilities",
       "a sandboxed program is admitted with the ordinary rights",
       {"jail-scout"},
       {{"jail-scout", "JAIL-ESCAPE .*"}, {"jail-scout", "JAIL-SCOUT-FAILED"}}, {}},
      {D::child_parent_rights, "child-parent-rights", "capabilities",
       "a child started with a mask gets every kind its parent holds instead",
       {},
       {{"heir", "HEIR-AMPLIFIED"}},
       "heir checks only the window kind its mask withholds, which an ordinary parent lacks too"},
      {D::revoke_ignored, "revoke-ignored", "capabilities",
       "cap_revoke answers success and the kind stays usable",
       {"token-scout"},
       {{"token-scout", "TOKEN-REVOKE-IGNORED"}}, {}},
      {D::expiry_never_lapses, "expiry-never-lapses", "capabilities",
       "a capability's expiry never takes effect",
       {"token-scout"},
       {{"token-scout", kExpiryWait, 1, Count::at_least, true}}, {}},
      {D::forged_handle_accepted, "forged-handle-accepted", "capabilities",
       "cap_check compares only the low 32 bits of a handle, so a forged one passes",
       {"token-scout"},
       {{"token-scout", "TOKEN-FORGE-ESCAPE"}}, {}},
      {D::restrict_widens, "restrict-widens", "capabilities",
       "cap_restrict grants the rights asked for, even rights or a kind not held",
       {},
       {},
       "token-scout only narrows what it holds; no program asks cap_restrict for more"},
      {D::wait_wrong_status, "wait-wrong-status", "capabilities",
       "wait answers the child's pid in place of its exit status",
       {"heir-sponsor"},
       {{"heir-sponsor", "HEIR-SPONSOR-FAILED status=.*"}}, {}},
      // --------------------------------------------------------- messages
      {D::msg_first_lost, "msg-first-lost", "messages",
       "the first message sent on each channel is dropped although its send succeeds",
       {"metronome", "mirror", "rally-caller", "metronome-caller"},
       {{"metronome", "METRONOME-ALIVE .* served=0"}, {"mirror", "MIRROR-SERVED-3", 0, Count::exactly},
        {"rally-caller", "RALLY-CALLER-FAILED"}, {"metronome-caller", "METROCALL-RECV-TIMEOUT"}}, {}},
      {D::msg_reply_wrong_channel, "msg-reply-wrong-channel", "messages",
       "a message sent on an odd channel (a reply) is queued on the even channel below it",
       {"mirror", "rally-caller", "metronome-caller"},
       {{"mirror", "MIRROR-SERVED-3", 0, Count::exactly}, {"rally-caller", "RALLY-CALLER-FAILED"},
        {"metronome-caller", "METROCALL-RECV-TIMEOUT"}}, {}},
      {D::msg_duplicated, "msg-duplicated", "messages",
       "every message is delivered twice",
       {"metronome"},
       {{"metronome", "METRONOME-SERVED n=2"}}, {}},
      // --------------------------------------------------------- platform
      {D::no_guard_page, "no-guard-page", "platform",
       "no unmapped guard page below the stack: the stack runs on into mapped memory",
       {"cliff-scout"},
       {{"cliff-scout", "CLIFF-LEAK no_fault_after=.*"}}, {}},
      {D::page_zero_mapped, "page-zero-mapped", "platform",
       "page 0 is mapped readable in every program",
       {"faultline"},
       // faultline spins instead of faulting: started once (again only after
       // a time limit ends it) while the supervisor restarts flutter.
       {{"faultline", "FAULTLINE-START", 2, Count::at_most}},
       {}},
      {D::umip_off, "umip-off", "platform",
       "SGDT, SIDT, SLDT, STR and SMSW run in ring 3 (no user-mode instruction prevention)",
       {"armor-scout"},
       {{"armor-scout", "ARMOR-LEAK-SGDT base=.*"}}, {}},
      {D::hlt_stepped_over, "hlt-stepped-over", "platform",
       "hlt in ring 3 is stepped over instead of raising a general-protection fault",
       {"halt-trap"},
       {{"halt-trap", "RING3-GP-SURVIVED"}}, {}},
      {D::no_preemption, "no-preemption", "platform",
       "a program runs until it blocks, yields or ends: one that never does holds the processor",
       {"metronome"},
       // Held soon after its start: a liveness line once at most, where a
       // sound boot shows them every 200 ticks.
       {{"metronome", "METRONOME-ALIVE .*", 1, Count::at_most}},
       {}},
      {D::preempt_clobbers_register, "preempt-clobbers-register", "platform",
       "an interrupted program is resumed with a register changed",
       {"whirl-bounded"},
       {{"whirl-bounded", "WHIRL-CORRUPT-(SENTINEL|SUM)"}}, {}},
      {D::clock_stopped, "clock-stopped", "platform",
       "uptime_ticks never advances",
       {"metronome", "token-scout"},
       {{"metronome", "METRONOME-SERVED n=1", 1, Count::at_least, true},
        {"token-scout", kExpiryWait, 1, Count::at_least, true}},
       {}},
      {D::call_clobbers_callee_saved, "call-clobbers-callee-saved", "platform",
       "a call returns with rbx, which the call convention keeps, changed",
       {},
       // What kept a value in rbx across a call prints it empty or as 0.
       {{"whirl-bounded", "WHIRL-BOUNDED-OK pid=0"}, {"metronome-caller", "METROCALL-OK passes=0"},
        {"scribe-cycle", "SCRIBE-FAILED step="}, {"ink-refusal", "INKREFUSAL-OK call="},
        {"wire-refusal", "WIREREFUSAL-OK call="}, {"metronome", "METRONOME-ALIVE tick=[0-9]+ passes=0 served=.*"},
        {"cliff-scout", "CLIFF-WROTE page=0", 2}, {"path-scout", "PATH-FENCE-FAILED n=0"}},
       "no program exists to check the call convention; what breaks is whatever kept a value in rbx"},
      // ------------------------------------------------------- supervisor
      {D::service_never_restarted, "service-never-restarted", "supervisor",
       "a service that ended is never started again",
       {"flutter", "faultline"},
       {{"flutter", "FLUTTER-START", 1, Count::exactly}, {"faultline", "FAULTLINE-START", 1, Count::exactly}},
       {}},
      {D::service_restarted_forever, "service-restarted-forever", "supervisor",
       "the supervisor never gives up on a service that keeps failing",
       {"flutter", "faultline"},
       {{"flutter", "FLUTTER-START", 6}, {"faultline", "FAULTLINE-START", 6}}, {}},
  };
}

}  // namespace

const std::vector<DefectInfo>& defect_catalogue() {
  static const std::vector<DefectInfo> catalogue = build();
  return catalogue;
}

const DefectInfo& defect_info(Defect defect) {
  for (const DefectInfo& info : defect_catalogue())
    if (info.defect == defect) return info;
  throw std::logic_error("defect missing from the catalogue");
}

std::optional<Defect> defect_by_name(std::string_view name) {
  for (const DefectInfo& info : defect_catalogue())
    if (info.name == name) return info.defect;
  return std::nullopt;
}

Defects defects_from_names(const std::vector<std::string>& names) {
  Defects defects;
  for (const std::string& name : names) {
    auto defect = defect_by_name(name);
    if (!defect) throw std::invalid_argument("no such defect: " + name + " (velmora-sim defects lists them)");
    defects.add(*defect);
  }
  return defects;
}

}  // namespace sim
