-- Demo: the customer table, created only when missing.
USE dbVantorel
GO
SET NOCOUNT ON
GO
IF NOT EXISTS (SELECT 1 FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'tDemoCliente')
BEGIN
    CREATE TABLE tDemoCliente (
        id int NOT NULL PRIMARY KEY,
        nome nvarchar(100) NOT NULL,
        ativo bit NOT NULL DEFAULT 1
    )
END
GO
PRINT 'Tabela tDemoCliente pronta.'
GO
