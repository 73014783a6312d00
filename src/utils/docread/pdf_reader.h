// What the PDF reader (brindell-pdf-text, a program of its own beside the
// main one) and the PdfDocument that runs it say to each other. poppler
// reads a page's whole content stream into its own structures, so a page
// of a few hundred kilobytes can take gigabytes: the reader runs apart,
// under a memory and a processor-time limit, and a document that passes
// them costs this program only the text it sends back.
//
// The reader takes the document on its standard input and five numbers as
// arguments: the most bytes of text to send, its memory limit in bytes (0:
// none), its processor-time limit in seconds, the first page to make
// (1-based; the pages before it are sent as "X") and the last (0: the
// document's last; the reading ends after it with "Z", as it would after the
// document's last page). On its standard output:
//   "D <locked 0|1> <pages>\n"  the document opened
//   "E <reason>\n"              it could not be read, or has more than
//                               kMaxPdfPages pages (then nothing more)
//   "P <bytes>\n<text>"         the next page's text as poppler lays it out
//   "X\n"                       the next page could not be made
//   "C\n"                       the text bound is reached: no more pages
//   "M\n"                       the memory limit ended the reading
//   "Z\n"                       every page asked for was sent
#pragma once

namespace brindell::utils::docread {

inline constexpr const char* kPdfReaderFile = "brindell-pdf-text";
// The most pages a document may have: a reader's line per page is cheap to
// send and not to keep.
inline constexpr int kMaxPdfPages = 100000;
// The exit status of a reader that ran out of memory.
inline constexpr int kPdfReaderOutOfMemory = 3;

}  // namespace brindell::utils::docread
