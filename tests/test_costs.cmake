# Seconds on two cores for the discovered tests that take longest, by a pattern of their
# names; the rest cost nothing and run after them.
set(pelmora_test_costs
  "ContainerCliTest.(RemuxedAvi|DamagedH264)|SameStreamInThreeContainers" 6
  "DamagedDecodingTest|RawInputCliTest.HeaderlessPlanes" 4
  "DamagedContainerIndexTest|DamagedReferenceChunkTest|DialogStopSignal" 3
  "OutputFormatCliTest|SourceFactsCliTest|MemoryBudgetTest.ADecoderWithout" 2
  "MediaSeekTest|OtherContainerRunTest|PlanarRouteCliTest|ThreadCountPropertyTest" 1)

foreach(program IN ITEMS avi_tests dialog_process_tests)
  foreach(test IN LISTS ${program}_TESTS)
    set(rest ${pelmora_test_costs})
    while(rest)
      list(POP_FRONT rest pattern cost)
      if(test MATCHES "${pattern}")
        set_tests_properties("${test}" PROPERTIES COST ${cost})
        break()
      endif()
    endwhile()
  endforeach()
endforeach()
