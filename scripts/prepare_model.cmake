# Makes fresh keys and packs a network with reversed input channels, as a
# deployment does, so the program is fed red-green-blue:
#   cmake -DWORK=<folder> -DTOOL=<pose_model_tool> -DSHARED=<shared folder> -P prepare_model.cmake
# The network is the first .xml (with its .bin) in $POSE_IR_DIR, by default the
# shared one. Writes <folder>/model.keys and <folder>/model.bin.
if(DEFINED ENV{POSE_IR_DIR} AND NOT "$ENV{POSE_IR_DIR}" STREQUAL "")
  set(IR $ENV{POSE_IR_DIR})
else()
  set(IR ${SHARED}/models/human-pose-estimation-0001/FP16-INT8)
endif()
file(GLOB descriptions ${IR}/*.xml)
if(NOT descriptions)
  message(FATAL_ERROR "no network description (.xml) in ${IR}")
endif()
list(SORT descriptions)
list(GET descriptions 0 xml)
string(REGEX REPLACE "\\.xml$" ".bin" bin ${xml})

file(MAKE_DIRECTORY ${WORK})
file(REMOVE ${WORK}/model.keys ${WORK}/model.bin)
execute_process(COMMAND ${TOOL} keygen ${WORK}/model.keys RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "keygen failed: ${rc}")
endif()
execute_process(COMMAND ${TOOL} pack --keys ${WORK}/model.keys --xml ${xml} --bin ${bin} --out ${WORK}/model.bin
                        --reverse-input-channels
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pack failed: ${rc}")
endif()
message(STATUS "packed ${xml} into ${WORK}/model.bin (keys in ${WORK}/model.keys)")
