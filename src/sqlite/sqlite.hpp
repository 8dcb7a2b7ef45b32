#pragma once

// The whole SQLite layer: connection, prepared statements, transactions and their error.
#include "sqlite/database.hpp"
#include "sqlite/error.hpp"
#include "sqlite/statement.hpp"
#include "sqlite/transaction.hpp"
