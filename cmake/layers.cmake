# One static library per layer, each with its explicit list of sources. Dependencies run
# one way: shell -> commands -> services -> records -> util, with core and platform under
# commands and services (tests/layers_test.py refuses an include that runs upward).
# They are defined heaviest first, not in that order, because the build starts their batches
# in the order of definition (CMakeLists.txt): the commands' batches take the longest, and
# started last they would end the build alone.

add_library(corvane_commands STATIC
  src/commands/compression.cpp
  src/commands/credentials.cpp
  src/commands/db.cpp
  src/commands/dispatcher.cpp
  src/commands/download.cpp
  src/commands/explorer.cpp
  src/commands/files.cpp
  src/commands/heic_converter.cpp
  src/commands/history.cpp
  src/commands/large_upload.cpp
  src/commands/metadata.cpp
  src/commands/r2_download.cpp
  src/commands/settings.cpp
  src/commands/upload.cpp
)
target_link_libraries(corvane_commands PUBLIC corvane_services corvane_platform)

add_library(corvane_services STATIC
  src/services/backend/client.cpp
  src/services/backend/deployment.cpp
  src/services/backend/download_auth.cpp
  src/services/backend/image_download.cpp
  src/services/backend/image_list.cpp
  src/services/backend/url.cpp
  src/services/compression/cleanup.cpp
  src/services/compression/coefficient_memory.cpp
  src/services/compression/compress_file.cpp
  src/services/compression/dedup.cpp
  src/services/compression/jpeg.cpp
  src/services/compression/jpeg_buffers.cpp
  src/services/compression/jpeg_chains.cpp
  src/services/compression/jpeg_padding.cpp
  src/services/compression/jpeg_scans.cpp
  src/services/compression/metadata_writer.cpp
  src/services/compression/pipeline.cpp
  src/services/compression/results.cpp
  src/services/compression/worker.cpp
  src/services/compression/worker_pool.cpp
  src/services/db/conversions.cpp
  src/services/db/database.cpp
  src/services/db/downloads.cpp
  src/services/db/live_sessions.cpp
  src/services/db/sessions.cpp
  src/services/db/sqlite.cpp
  src/services/db/uploads.cpp
  src/services/download/r2_download.cpp
  src/services/download/r2_rules.cpp
  src/services/download/r2_transfer.cpp
  src/services/exif/digest.cpp
  src/services/exif/direct_reader.cpp
  src/services/exif/exiv2.cpp
  src/services/exif/exiv2_reader.cpp
  src/services/exif/jpeg_segment.cpp
  src/services/exif/tiff.cpp
  src/services/exif/tiff_writer.cpp
  src/services/exif/carried_exif.cpp
  src/services/file/copy.cpp
  src/services/file/large_files.cpp
  src/services/file/object_key.cpp
  src/services/file/save_converted.cpp
  src/services/file/scan.cpp
  src/services/file/walk.cpp
  src/services/http/transport.cpp
  src/services/large_upload/plan.cpp
  src/services/large_upload/queue.cpp
  src/services/large_upload/recovery.cpp
  src/services/large_upload/upload_file.cpp
  src/services/operation/run.cpp
  src/services/r2/client.cpp
  src/services/r2/config.cpp
  src/services/r2/error.cpp
  src/services/r2/retry.cpp
  src/services/r2/sigv4.cpp
  src/services/r2/sync.cpp
  src/services/r2/xml.cpp
  src/services/upload/pipeline.cpp
  src/services/upload/process_file.cpp
  src/services/upload/upload_file.cpp
)
target_link_libraries(corvane_services PUBLIC corvane_records corvane_core)

add_library(corvane_shell STATIC
  src/shell/answer.cpp
  src/shell/assets.cpp
  src/shell/context.cpp
  src/shell/deployment_check.cpp
  src/shell/facility_args.cpp
  src/shell/fs_files.cpp
  src/shell/fs_scope.cpp
  src/shell/permissions.cpp
  src/shell/render_path.cpp
  src/shell/router.cpp
  src/shell/scripted_dialogs.cpp
  src/shell/startup.cpp
)
target_link_libraries(corvane_shell PUBLIC corvane_commands)
# Whatever links the shell links its assets too; the shell itself does not depend on them,
# so its objects do not wait for the page.
target_link_libraries(corvane_shell INTERFACE corvane_assets)

add_library(corvane_util STATIC
  src/util/base64.cpp
  src/util/json_read.cpp
  src/util/json_write.cpp
  src/util/md5.cpp
  src/util/posix.cpp
  src/util/regular_file.cpp
  src/util/temp_file.cpp
  src/util/text.cpp
  src/util/utf8.cpp
  src/util/uuid.cpp
)
target_link_libraries(corvane_util PUBLIC corvane_base)

add_library(corvane_records STATIC
  src/records/download.cpp
  src/records/history.cpp
  src/records/settings.cpp
)
target_link_libraries(corvane_records PUBLIC corvane_util)

add_library(corvane_core STATIC
  src/core/app.cpp
  src/core/log.cpp
  src/core/store.cpp
  src/core/task_pool.cpp
)
target_link_libraries(corvane_core PUBLIC corvane_util)

add_library(corvane_platform STATIC
  src/platform/allocator.cpp
  src/platform/credential_store.cpp
  src/platform/launcher.cpp
  src/platform/paths.cpp
)
target_link_libraries(corvane_platform PUBLIC corvane_core)

# Each library compiles its sources in batches of eight, one translation unit per batch, so
# the headers and templates that they all use are compiled once per batch instead of once
# per file. File-local names must then differ between the files of one namespace; these few
# define file-local names that a neighbour also defines, so they are compiled on their own.
# A batch includes its sources as headers, so GCC's warning about a header's class that uses
# a file-local type would name every such class of a batched source: it is off for them.
foreach(layer corvane_util corvane_records corvane_core corvane_platform corvane_services corvane_commands
        corvane_shell)
  set_target_properties(${layer} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${layer} PRIVATE -Wno-subobject-linkage)
endforeach()
set_source_files_properties(
  src/core/task_pool.cpp
  src/services/backend/image_list.cpp
  src/services/file/large_files.cpp
  src/services/large_upload/recovery.cpp
  src/services/large_upload/upload_file.cpp
  src/shell/router.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
