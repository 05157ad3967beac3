# Makes fresh keys and packs the shared network with reversed input channels,
# so the program is fed red-green-blue exactly as deployed.
if(DEFINED ENV{POSE_IR_DIR})
  set(IR $ENV{POSE_IR_DIR})
else()
  set(IR ${SHARED}/models/human-pose-estimation-0001/FP16-INT8)
endif()
file(MAKE_DIRECTORY ${WORK})
file(REMOVE ${WORK}/model.keys ${WORK}/model.bin)
execute_process(COMMAND ${TOOL} keygen ${WORK}/model.keys RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "keygen failed: ${rc}")
endif()
execute_process(COMMAND ${TOOL} pack --keys ${WORK}/model.keys --xml ${IR}/human-pose-estimation-0001.xml
                        --bin ${IR}/human-pose-estimation-0001.bin --out ${WORK}/model.bin --reverse-input-channels
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pack failed: ${rc}")
endif()
