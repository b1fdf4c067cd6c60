// A tc filter (clsact egress, direct action) that drops a share of the packets leaving an interface at random:
// the loss injection of bench_transport --loss where the kernel has no netem.  Built with clang -target bpf.
#ifndef LOSS_PERCENT
#define LOSS_PERCENT 10
#endif

static unsigned int (*bpf_get_prandom_u32)(void) = (void*)7;  // helper number 7

__attribute__((section("classifier"), used)) int drop_some(void* skb)
{
  (void)skb;
  return bpf_get_prandom_u32() % 100 < LOSS_PERCENT ? 2 /* TC_ACT_SHOT */ : -1 /* TC_ACT_UNSPEC */;
}

char _license[] __attribute__((section("license"), used)) = "GPL";
