/* Where the library's buffers lie in its data. The start arena first, right
   after the small variables, on the page the loader writes anyway; then, from
   a page boundary, what every call writes (the scratch region's first
   blocks, the parsed site-compiler list), so that a call touches as few
   pages as it can: in a fork child each page written is one copied. */
SECTIONS
{
  capture_buffers : {
    *(capture_start_arena)
    . = ALIGN(4096);
    *(capture_call_scratch)
    *(capture_call_site)
    *(capture_buffers)
  }
}
INSERT AFTER .data;
