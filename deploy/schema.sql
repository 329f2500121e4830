-- SPDX-License-Identifier: Apache-2.0
-- The table that dbupdate rebuilds on every run.
--
-- Load it into the database that DATABASE names in the job's .env, for
-- example (the first command for a database that does not exist yet):
--   mariadb -e 'CREATE DATABASE IF NOT EXISTS phishdb'
--   mariadb phishdb < /usr/share/doc/dbupdate/schema.sql
-- The file creates no database of its own, so that it loads into any.
--
-- The job never creates, reads or inspects this table. Each run sends only
--   DELETE FROM phish;
--   ALTER TABLE phish AUTO_INCREMENT = 0;
--   INSERT INTO phish (Domain, Reporter, Evidence) VALUES (...);   -- twice, the seed rows
--   INSERT INTO phish (Domain) VALUES (?)                          -- once per feed domain
-- so what it needs is: the three text columns Domain, Reporter and Evidence,
-- every other column optional or the key, and an auto-increment key whose
-- numbering the ALTER restarts, so that every run numbers its rows afresh:
-- the two seed rows first (id 1 and 2), then the domains in feed order.
--
-- No transaction is used: other clients see the table emptied, seeded and
-- refilled step by step, and a run that stops early leaves it in the state
-- of its last successful statement until the next run rebuilds it.

CREATE TABLE IF NOT EXISTS phish (
  id       INT UNSIGNED NOT NULL AUTO_INCREMENT,
  -- Stored exactly as the feed lists it: not trimmed, not lowercased, not
  -- checked for being a host name. A longer value is rejected or truncated
  -- by the server as its sql_mode says (strict mode rejects it and the run
  -- stops with the server's error).
  Domain   VARCHAR(255) NOT NULL,
  -- Filled only by the two seed rows; NULL for every feed domain.
  Reporter VARCHAR(255) NULL DEFAULT NULL,
  Evidence VARCHAR(1024) NULL DEFAULT NULL,
  PRIMARY KEY (id),
  -- A plain index for the readers of the table, who look domains up.
  --
  -- Do not make it UNIQUE unless the feed is known never to repeat a domain.
  -- The job inserts every listed domain, repeats included, one row each. With
  -- UNIQUE KEY (Domain), a feed that lists a domain twice ends the run at the
  -- second occurrence with the server's duplicate-key error
  -- ("Error 1062 (23000): Duplicate entry ... for key ..."), exit status 1;
  -- every row inserted before it stays, the rest of the feed is missing until
  -- a later run gets through. The same happens when a feed domain equals one
  -- of the seed rows' domains.
  KEY phish_domain (Domain)
) ENGINE = InnoDB
  DEFAULT CHARACTER SET utf8mb4
  COLLATE utf8mb4_general_ci;

-- A least-privilege account for the job (run as an administrator; replace the
-- database name, the host part and the password). The job needs DELETE and
-- INSERT for the rows and ALTER for restarting the numbering, on this one
-- table only; it never reads the table, so it needs no SELECT.
--
--   CREATE USER 'dbupdate'@'10.0.0.%' IDENTIFIED BY 'a long random password';
--   GRANT DELETE, INSERT, ALTER ON phishdb.phish TO 'dbupdate'@'10.0.0.%';
--
-- The job logs in with caching_sha2_password, mysql_native_password or
-- sha256_password (never clear text). Without connection options it
-- connects over plain TCP; across a network you do not control, add
-- ?ssl-mode=verify-identity (and ssl-ca, or ssl-cert and ssl-key for an
-- account created REQUIRE X509) to DATABASE: see CONNECTION OPTIONS in
-- dbupdate(1).
