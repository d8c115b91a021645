// IPv4 access list at the XDP hook. The node writes the rules into acl_rules and the rule count and default
// verdict into acl_meta; this program only reads them. Frames that are not IPv4, or whose IPv4 header is
// malformed, pass: the kernel's stack judges them itself. A non-first fragment passes too: it is useless
// without the first one, which the rules did see. But a TCP or UDP first fragment too short to hold its ports
// gets the default verdict, never a pass: otherwise a crafted tiny first fragment would carry any port past
// the rules and the kernel would reassemble it behind them.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/tcp.h>
#include <linux/udp.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#define ACL_MAX_RULES 1024

struct acl_rule {
  __u32 src_addr;  // network byte order, already masked
  __u32 src_mask;  // 0: any source
  __u32 dst_addr;
  __u32 dst_mask;
  __u8 protocol;   // 0: any protocol
  __u8 action;     // non-zero passes
  __u16 port_first;  // host byte order; both 0: any port
  __u16 port_last;
  __u16 pad;
};

struct acl_meta {
  __u32 has_rules;
  __u32 default_action;
  __u32 rule_count;
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, ACL_MAX_RULES);
  __type(key, __u32);
  __type(value, struct acl_rule);
} acl_rules SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct acl_meta);
} acl_meta SEC(".maps");

static __always_inline int verdict(__u32 action) { return action ? XDP_PASS : XDP_DROP; }

struct match_ctx {
  __u32 src;
  __u32 dst;
  __u8 proto;
  __u8 has_port;
  __u16 dport;
  int result;  // -1 until a rule matches
};

// One rule per call of bpf_loop: the verifier checks this body once instead of every unrolled iteration,
// which an open-coded loop of 1024 rule lookups exceeds.
static long match_rule(__u32 index, void *data) {
  struct match_ctx *m = data;
  __u32 key = index;
  struct acl_rule *r = bpf_map_lookup_elem(&acl_rules, &key);
  if (!r) return 0;
  if (r->src_mask && (m->src & r->src_mask) != r->src_addr) return 0;
  if (r->dst_mask && (m->dst & r->dst_mask) != r->dst_addr) return 0;
  if (r->protocol && r->protocol != m->proto) return 0;
  if (m->has_port && (r->port_first || r->port_last) && (m->dport < r->port_first || m->dport > r->port_last))
    return 0;
  m->result = verdict(r->action);
  return 1;
}

SEC("xdp")
int xdp_acl(struct xdp_md *ctx) {
  void *data = (void *)(long)ctx->data;
  void *data_end = (void *)(long)ctx->data_end;

  // The meta first: with no rules and a passing default (the state after every load) there is nothing to judge.
  __u32 key = 0;
  struct acl_meta *meta = bpf_map_lookup_elem(&acl_meta, &key);
  if (!meta) return XDP_PASS;
  __u32 count = meta->rule_count;
  if (count > ACL_MAX_RULES) count = ACL_MAX_RULES;
  if (count == 0 && meta->default_action) return XDP_PASS;

  struct ethhdr *eth = data;
  if ((void *)(eth + 1) > data_end) return XDP_PASS;
  if (eth->h_proto != bpf_htons(ETH_P_IP)) return XDP_PASS;

  struct iphdr *ip = (void *)(eth + 1);
  if ((void *)(ip + 1) > data_end) return XDP_PASS;
  __u32 hdrLen = ip->ihl * 4;
  if (hdrLen < sizeof(*ip)) return XDP_PASS;
  if ((void *)ip + hdrLen > data_end) return XDP_PASS;
  // Only the first fragment carries the ports; later ones pass (see the top of this file).
  if (ip->frag_off & bpf_htons(0x1fff)) return XDP_PASS;

  __u8 proto = ip->protocol;
  int hasPort = 0;
  __u16 dport = 0;
  if (proto == IPPROTO_TCP || proto == IPPROTO_UDP) {
    // Only the two port words are read (source, then destination, in both headers), so a first fragment of
    // eight bytes is judged by its port like any other packet.
    __u16 *ports = (void *)ip + hdrLen;
    if ((void *)(ports + 2) > data_end) return verdict(meta->default_action);
    dport = bpf_ntohs(ports[1]);
    hasPort = 1;
  }

  struct match_ctx m = {
      .src = ip->saddr, .dst = ip->daddr, .proto = proto, .has_port = hasPort, .dport = dport, .result = -1};
  bpf_loop(count, match_rule, &m, 0);
  if (m.result >= 0) return m.result;
  return verdict(meta->default_action);
}

char _license[] SEC("license") = "GPL";
