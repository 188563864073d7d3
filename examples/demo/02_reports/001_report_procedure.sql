/*
   Demo: a report procedure. The separator below is inside this comment, so it does not cut
   the script:
GO
*/
CREATE PROCEDURE spDemoRelatorio AS
    SELECT 'Relatório de clientes
GO
(fim do título)' AS titulo
GO
PRINT 'Procedimento spDemoRelatorio criado.'
GO
