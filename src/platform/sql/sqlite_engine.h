// Process-wide settings of the SQLite engine, made before its first use.
#pragma once

namespace quillmar::sql::sqlite {

// Once per process, before the first connection opens; later calls do
// nothing. When the engine was already started elsewhere it keeps its
// defaults, which is logged.
void configureEngine();

}  // namespace quillmar::sql::sqlite
