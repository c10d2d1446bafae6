# stb_image as the engine's decode compiles it: the llama.cpp source's copy,
# written anew with a count of the work done in each of its loops that reads
# no byte for a long time (a JPEG scan's blocks made up from zero bits past a
# restart marker, its rows written out; a PNG's inflate, its rows unfiltered,
# de-interlaced and narrowed), so a decode's check of Stop and the deadline
# comes every millisecond or so in them too. STBI_STOPPABLE_WORK(units) is
# the includer's: it counts the units done and is true once the decode has
# ended. A loop this finds changed in a new source fails the configure rather
# than going unchecked.
function(tolvar_stoppable_stb_image source out_dir)
  file(READ "${source}" text)
  set(anchors 0 1 2 3 4 5 6 7 8 9 10)
  # A JPEG's units of blocks, in every kind of scan: a stopped decoder's
  # interval ends at the next (its decoder set to find the end of the image).
  set(anchor_0 [=[if (--z->todo <= 0) {]=])
  set(with_0 [=[if (STBI_STOPPABLE_WORK(4096), --z->todo <= 0) {]=])
  set(times_0 4)
  # A progressive frame's blocks dequantized, whose transform the decode
  # skips once it has ended.
  set(anchor_9 [=[               stbi__jpeg_dequantize(data, z->dequant[z->img_comp[n].tq]);]=])
  set(with_9 [=[               if (STBI_STOPPABLE_WORK(256)) return;
               stbi__jpeg_dequantize(data, z->dequant[z->img_comp[n].tq]);]=])
  set(times_9 1)
  # Its rows turned to colour, a grey one's with no kernel the decode wraps.
  set(anchor_1 [=[         stbi_uc *out = output + n * z->s->img_x * j;]=])
  set(with_1 [=[         stbi_uc *out = output + n * z->s->img_x * j;
         if (STBI_STOPPABLE_WORK(n * z->s->img_x)) break;]=])
  set(times_1 1)
  # A PNG's inflate, each block and each code.
  set(anchor_2 [=[      final = stbi__zreceive(a,1);]=])
  set(with_2 [=[      if (STBI_STOPPABLE_WORK(65536)) return stbi__err("stopped", "Stopped");
      final = stbi__zreceive(a,1);]=])
  set(times_2 1)
  set(anchor_3 [=[   for(;;) {
      int z = stbi__zhuffman_decode(a, &a->z_length);]=])
  set(with_3 [=[   for(;;) {
      if (STBI_STOPPABLE_WORK(64)) return stbi__err("stopped", "Stopped");
      int z = stbi__zhuffman_decode(a, &a->z_length);]=])
  set(times_3 1)
  # Its rows unfiltered, each pass's pixels put in place.
  set(anchor_4 [=[      int filter = *raw++;
]=])
  set(with_4 [=[      int filter = *raw++;
      if (STBI_STOPPABLE_WORK(nk)) {
         all_ok = stbi__err("stopped", "Stopped");
         break;
      }
]=])
  set(times_4 1)
  set(anchor_5 [=[         for (j=0; j < y; ++j) {
            for (i=0; i < x; ++i) {
               int out_y = j*yspc[p]+yorig[p];]=])
  set(with_5 [=[         for (j=0; j < y; ++j) {
            if (STBI_STOPPABLE_WORK(x * out_bytes)) {
               STBI_FREE(final);
               return stbi__err("stopped", "Stopped");
            }
            for (i=0; i < x; ++i) {
               int out_y = j*yspc[p]+yorig[p];]=])
  set(times_5 1)
  # Its channels narrowed and dropped.
  set(anchor_6 [=[   for (i = 0; i < img_len; ++i)
      reduced[i] = (stbi_uc)((orig[i] >> 8) & 0xFF); // top half of each byte is sufficient approx of 16->8 bit scaling]=])
  set(with_6 [=[   for (int from = 0; from < img_len; from += 65536) {
      const int to = img_len - from < 65536 ? img_len : from + 65536;
      if (STBI_STOPPABLE_WORK(to - from)) {
         STBI_FREE(orig);
         STBI_FREE(reduced);
         return stbi__errpuc("stopped", "Stopped");
      }
      for (i = from; i < to; ++i)
         reduced[i] = (stbi_uc)((orig[i] >> 8) & 0xFF);
   }]=])
  set(times_6 1)
  # A stopped decode's next allocation fails: this one's failure kept the
  # 16-bit pixels it narrows (hundreds of megabytes a stop).
  set(anchor_10 [=[   reduced = (stbi_uc *) stbi__malloc(img_len);
   if (reduced == NULL) return stbi__errpuc("outofmem", "Out of memory");]=])
  set(with_10 [=[   reduced = (stbi_uc *) stbi__malloc(img_len);
   if (reduced == NULL) {
      STBI_FREE(orig);
      return stbi__errpuc("outofmem", "Out of memory");
   }]=])
  set(times_10 1)
  set(anchor_7 [=[      unsigned char *src  = data + j * x * img_n   ;]=])
  set(with_7 [=[      unsigned char *src  = data + j * x * img_n   ;
      if (STBI_STOPPABLE_WORK(x * req_comp)) {
         STBI_FREE(data);
         STBI_FREE(good);
         return stbi__errpuc("stopped", "Stopped");
      }]=])
  set(times_7 1)
  set(anchor_8 [=[      stbi__uint16 *src  = data + j * x * img_n   ;]=])
  set(with_8 [=[      stbi__uint16 *src  = data + j * x * img_n   ;
      if (STBI_STOPPABLE_WORK(x * req_comp * 2)) {
         STBI_FREE(data);
         STBI_FREE(good);
         return (stbi__uint16 *) stbi__errpuc("stopped", "Stopped");
      }]=])
  set(times_8 1)
  foreach(i ${anchors})
    string(LENGTH "${text}" before)
    string(REPLACE "${anchor_${i}}" "" without "${text}")
    string(LENGTH "${without}" after)
    string(LENGTH "${anchor_${i}}" length)
    math(EXPR found "(${before} - ${after}) / ${length}")
    if(NOT found EQUAL times_${i})
      message(FATAL_ERROR "${source}: found ${found} of the ${times_${i}} places of\n${anchor_${i}}\nwhere the engine's decode counts its work")
    endif()
    string(REPLACE "${anchor_${i}}" "${with_${i}}" text "${text}")
  endforeach()
  file(WRITE "${out_dir}/stoppable_stb_image.h.new" "// Written by engine/vision/stoppable_stb_image.cmake from ${source}.\n${text}")
  # Rewritten only when it changes, so a configure rebuilds nothing else.
  configure_file("${out_dir}/stoppable_stb_image.h.new" "${out_dir}/stoppable_stb_image.h" COPYONLY)
  file(REMOVE "${out_dir}/stoppable_stb_image.h.new")
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  endif()
endfunction()

# As a build step, for a tree whose llama.cpp source is cloned as it builds:
# cmake -DSTB_SOURCE=… -DOUT_DIR=… -P stoppable_stb_image.cmake
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED STB_SOURCE)
  tolvar_stoppable_stb_image("${STB_SOURCE}" "${OUT_DIR}")
endif()
