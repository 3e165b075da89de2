# The layers above the base library; each is one library target whose sources are its component folders.

zandrel_collect_sources(NET_SOURCES
  lib/ovknetsrv lib/ovkntp lib/ovkntptcp lib/ovkntphttp lib/ovkbtphttp lib/ovkbtpnone
  lib/ovkmd lib/ovkmdgeneral lib/ovkiocp lib/ovksession lib/ovksocktcp lib/ovksockhttp lib/ovktimer)
if(NET_SOURCES)
  add_library(ovkcppnet STATIC ${NET_SOURCES})
  target_link_libraries(ovkcppnet PUBLIC ovkcppbase)
  # ThreadSanitizer cannot model asio's stand-alone fences (-Wtsan); its handler queues are locked anyway.
  if(CMAKE_CXX_FLAGS MATCHES "sanitize=thread")
    target_compile_definitions(ovkcppnet PUBLIC BOOST_ASIO_DISABLE_FENCED_BLOCK)
  endif()
endif()

zandrel_collect_sources(PRODUCT_SOURCES
  lib/common/util lib/common/xml lib/common/smtp lib/ovksmtp
  module/common/common.mr0101c module/common/common.mr0102c
  module/common/common.mr0103c module/common/common.mr0103s)
if(PRODUCT_SOURCES AND TARGET ovkcppnet)
  add_library(ovkproduct STATIC ${PRODUCT_SOURCES})
  target_include_directories(ovkproduct PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/module)
  target_link_libraries(ovkproduct PUBLIC ovkcppnet)
endif()

# The desktop program: its windows and controls in one library (so the GUI tests link them), and the executable.
# The headers are listed too, so that AUTOMOC sees a Q_OBJECT header added later without a clean build.
file(GLOB APP_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/app/*.h)
list(REMOVE_ITEM APP_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/app/main.cpp)
if(APP_SOURCES AND TARGET ovkproduct)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  add_library(zandrelapp STATIC ${APP_SOURCES})
  set_target_properties(zandrelapp PROPERTIES AUTOMOC ON AUTORCC ON)
  target_include_directories(zandrelapp PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/app)
  target_link_libraries(zandrelapp PUBLIC ovkproduct Qt6::Widgets)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/app/main.cpp)
    add_executable(zandrel app/main.cpp)
    target_link_libraries(zandrel PRIVATE zandrelapp)
  endif()
endif()
