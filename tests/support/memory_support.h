#pragma once

// Peak resident memory of the test process, for regression tests that
// prove an input no longer makes the program allocate what it announces.
//
//   if (!reset_peak_rss() || peak_rss_kib() < 0)
//       QSKIP("this kernel cannot reset the peak resident size");
//   const long before = peak_rss_kib();
//   ... feed the input ...
//   const long grown_kib = peak_rss_kib() - before;

namespace quorrin::test {

// Peak resident memory of this process in KiB (VmHWM), or -1.
long peak_rss_kib();

// Resets the peak to the current size (Linux 4.0 and later). False when
// the kernel does not allow it.
bool reset_peak_rss();

} // namespace quorrin::test
