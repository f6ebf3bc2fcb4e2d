#pragma once
// The point-of-sale tables the order source reads and writes, as tests and benchmarks create them.

namespace orvanta::testing {

inline constexpr const char* kPointOfSaleTables = R"sql(
  CREATE TABLE print_jobs (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, restaurant_id BIGINT NULL,
    branch_id BIGINT NULL, printer_id BIGINT NULL, order_number VARCHAR(64) NULL, payload LONGTEXT NULL,
    max_retries INT NULL, status VARCHAR(16) NOT NULL DEFAULT 'pending', updated_at DATETIME NULL,
    printed_at DATETIME NULL, response_printer TEXT NULL) ENGINE=InnoDB;
  CREATE TABLE branches (id BIGINT NOT NULL PRIMARY KEY, restaurant_id BIGINT NOT NULL, unique_hash VARCHAR(255) NOT NULL);
  CREATE TABLE printers (id BIGINT NOT NULL PRIMARY KEY, restaurant_id BIGINT NOT NULL, branch_id BIGINT NOT NULL,
    name VARCHAR(255) NULL, type VARCHAR(64) NULL, is_active TINYINT NOT NULL DEFAULT 1);
)sql";

}  // namespace orvanta::testing
